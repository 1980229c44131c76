// Copying between views and the broken-invariant exit of Cut.
#include "common/buffer.h"

#include <cstring>

#include "common/assertion.h"

namespace Vardent {

void MutableBuffer::Copy(const ConstBuffer& source) {
  const uint64_t count = std::min(size_, source.GetSize());
  // The views may overlap; a zero count may come with null pointers.
  if (count != 0) std::memmove(data_, source.GetData(), count);
  size_ = count;
}

namespace internal {

void FailCut() { FailAssertion("common/buffer", "Cut", 60); }

}  // namespace internal
}  // namespace Vardent
