// The serializer that writes an object as its type id followed by its body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/buffer.h"
#include "common/buffer_serialization.h"
#include "common/serializer.h"

namespace Vardent {

namespace internal {
// Throws 0x980836 "Unknown object type: %1%. " with the id in decimal.
[[noreturn]] void ThrowUnknownObjectType(uint64_t type_id);
}  // namespace internal

// Layout, little-endian, no gaps:
//   type id   sizeof(T::IdType) bytes; never 0
//   body      what T::Serialize writes
// Reading stops (null, nothing consumed) when fewer bytes than a type id
// remain or the type id is 0; the body's reader is given the whole rest of
// the buffer, so callers that know the record's length check what it took.
template <class T>
class SimpleSerializer : public Serializer<T> {
 public:
  using Id = typename T::IdType;
  using Traits = typename T::TraitsType;
  // A new, empty object of the type id's class, or null when none has it.
  using Factory = std::function<std::shared_ptr<T>(Id)>;

  SimpleSerializer(Factory factory, std::shared_ptr<Traits> traits)
      : factory_(std::move(factory)), traits_(std::move(traits)) {}

  uint64_t GetSize(const T& object) const override { return object.GetSize() + sizeof(Id); }

  void Serialize(const T& object, MutableBuffer& buffer) const override {
    buffer << static_cast<Id>(object.GetTypeId());
    object.Serialize(buffer, *traits_);
  }

  std::shared_ptr<T> Deserialize(ConstBuffer& buffer) const override {
    if (buffer.GetSize() < sizeof(Id)) return nullptr;
    ConstBuffer work = buffer;
    Id type_id = 0;
    work >> type_id;
    if (type_id == 0) return nullptr;
    std::shared_ptr<T> object = factory_(type_id);
    if (!object) internal::ThrowUnknownObjectType(type_id);
    object->Deserialize(work, *traits_);
    buffer = work;
    return object;
  }

 private:
  const Factory factory_;
  const std::shared_ptr<Traits> traits_;
};

}  // namespace Vardent
