// The base of objects that serializers frame: a type id, an exact size, a body.
#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace Vardent {

// An object with a type id of type Id whose body a serializer frames. Traits
// is the serializer's context, handed to every Serialize and Deserialize;
// the object may ignore it.
template <class Id, class Traits>
class Serializable {
 public:
  using IdType = Id;
  using TraitsType = Traits;

  virtual ~Serializable() = default;

  // Writes the body at the buffer's front and advances the buffer past it.
  virtual void Serialize(MutableBuffer& buffer, const Traits& context) const = 0;
  // Reads the body from the buffer's front and advances the buffer past it.
  virtual void Deserialize(ConstBuffer& buffer, const Traits& context) = 0;
  // Never 0: a type id of 0 marks the end of a stream of records.
  virtual Id GetTypeId() const = 0;
  // Exactly the number of bytes Serialize writes; writers size their
  // buffers by it.
  virtual uint64_t GetSize() const = 0;
};

}  // namespace Vardent
