// Copying between views and the broken-invariant exit of Cut.
#include "common/buffer.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Vardent {

void MutableBuffer::Copy(const ConstBuffer& source) {
  const uint64_t count = std::min(size_, source.GetSize());
  // The views may overlap; a zero count may come with null pointers.
  if (count != 0) std::memmove(data_, source.GetData(), count);
  size_ = count;
}

namespace internal {

void FailCut() {
  std::cerr << "\nAssertion fail. File: 'common/buffer'. Function: 'Cut'. Line: 60.\n";
  std::abort();
}

}  // namespace internal
}  // namespace Vardent
