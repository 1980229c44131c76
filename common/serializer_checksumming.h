// The serializer that frames each object with its size and a CRC-64 of its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/buffer.h"
#include "common/buffer_serialization.h"
#include "common/crc64.h"
#include "common/serializer.h"

namespace Vardent {

namespace internal {
// Throw 0x980836 with the stored and computed checksums, or the stored size
// and the count the body's reader took.
[[noreturn]] void ThrowChecksumMismatch(uint64_t stored, uint64_t computed);
[[noreturn]] void ThrowSizeMismatch(uint64_t stored, uint64_t consumed);
}  // namespace internal

// Record layout, little-endian, records laid end to end:
//   offset 0                  size S      sizeof(Size) bytes; never 0 when written
//   offset sizeof(Size)       checksum    sizeof(Checksum) bytes: Crc64(0, body)
//   offset sizeof(Size)+sizeof(Checksum)  body, S bytes: what the inner
//                                         serializer writes
//
// Reading ends (null, nothing consumed) at fewer bytes than a size field, a
// size of 0, fewer bytes left than the checksum and S body bytes (an
// unfinished tail), or when the inner serializer finds no object. A complete
// record whose checksum differs, whose type has no class, or whose body's
// reader does not take exactly S bytes throws 0x980836.
template <class T, class Size, class Checksum>
class CheckSummingSerializer : public Serializer<T> {
 public:
  explicit CheckSummingSerializer(std::shared_ptr<Serializer<T>> inner)
      : inner_(std::move(inner)) {}

  uint64_t GetSize(const T& object) const override {
    return inner_->GetSize(object) + sizeof(Size) + sizeof(Checksum);
  }

  // The two fields are reserved first and filled once the body is written,
  // so the body is never copied. The buffer advances only on success.
  void Serialize(const T& object, MutableBuffer& buffer) const override {
    MutableBuffer work = buffer;
    MutableBuffer size_field = work.GetSubBuffer(0, sizeof(Size));
    work << Size{0};
    MutableBuffer checksum_field = work.GetSubBuffer(0, sizeof(Checksum));
    work << Checksum{0};
    const ConstBuffer body_start = work;
    inner_->Serialize(object, work);
    const ConstBuffer body = body_start.GetSubBuffer(0, body_start.GetSize() - work.GetSize());
    checksum_field << static_cast<Checksum>(Crc64(0, body));
    size_field << static_cast<Size>(body.GetSize());
    buffer = work;
  }

  std::shared_ptr<T> Deserialize(ConstBuffer& buffer) const override {
    ConstBuffer work = buffer;
    if (work.GetSize() < sizeof(Size)) return nullptr;
    Size size = 0;
    work >> size;
    if (size == 0) return nullptr;
    // Subtracting keeps a size near the type's limit from wrapping around.
    if (work.GetSize() < sizeof(Checksum) || work.GetSize() - sizeof(Checksum) < size)
      return nullptr;
    Checksum stored = 0;
    work >> stored;
    const uint64_t computed = Crc64(0, work.GetSubBuffer(0, size));
    if (computed != stored) internal::ThrowChecksumMismatch(stored, computed);
    const uint64_t before = work.GetSize();
    std::shared_ptr<T> object = inner_->Deserialize(work);
    if (!object) return nullptr;
    const uint64_t consumed = before - work.GetSize();
    if (consumed != size) internal::ThrowSizeMismatch(size, consumed);
    buffer = work;
    return object;
  }

 private:
  const std::shared_ptr<Serializer<T>> inner_;
};

}  // namespace Vardent
