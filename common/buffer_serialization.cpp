// String serialisation and the shortage errors of the binary serialisation.
#include "common/buffer_serialization.h"

#include "common/exception.h"

namespace Vardent {

namespace {
// The length that precedes a string's bytes.
constexpr uint64_t kStringLengthSize = sizeof(uint64_t);
}  // namespace

MutableBuffer& operator<<(MutableBuffer& buffer, const std::string& value) {
  const uint64_t length = value.size();
  // All of it is checked first, so a failure writes nothing.
  buffer.ValidateSize(length + kStringLengthSize);
  buffer << length;
  if (length != 0) std::memcpy(buffer.GetData(), value.data(), length);
  buffer.Cut(length);
  return buffer;
}

ConstBuffer& operator>>(ConstBuffer& buffer, std::string& value) {
  uint64_t length = 0;
  buffer >> length;
  // Checked before the string grows: a corrupt length must not allocate.
  buffer.ValidateSize(length);
  value.assign(static_cast<const char*>(buffer.GetData()), length);
  buffer.Cut(length);
  return buffer;
}

namespace internal {

void ThrowNotEnoughSpace(uint64_t size, uint64_t required) {
  VARDENT_THROW(0x980834, "common/buffer_serialization", 26, "ValidateSize",
                "Cannot serialize data. Not enough space in the buffer: %1%, required %2%. ", size,
                required);
}

void ThrowNotEnoughData(uint64_t size, uint64_t required) {
  VARDENT_THROW(0x980835, "common/buffer_serialization", 34, "ValidateSize",
                "Cannot deserialize data. The buffer does not contain enough data: %1%, required "
                "%2%. ",
                size, required);
}

}  // namespace internal
}  // namespace Vardent
