// The errors of the checksumming serializer.
#include "common/serializer_checksumming.h"

#include "common/exception.h"

namespace Vardent::internal {

namespace {
// Builds the two errors for damaged records, which share one code and differ in their message.
constexpr char kSourceFile[] = "common/serializer_checksumming";
}  // namespace

void ThrowChecksumMismatch(uint64_t stored, uint64_t computed) {
  VARDENT_THROW(0x980836, kSourceFile, 13, "Deserialize",
                "Object checksum mismatch: expected 0x%x1%, found 0x%x2%. ", stored, computed);
}

// A size field of 10 whose reader took 8 bytes reports "expected 10, deserialized 8".
void ThrowSizeMismatch(uint64_t stored, uint64_t consumed) {
  VARDENT_THROW(0x980836, kSourceFile, 18, "Deserialize",
                "Object size mismatch: expected %1%, deserialized %2%. ", stored, consumed);
}

}  // namespace Vardent::internal
