// The interface of serializers that frame objects into and out of views.
#pragma once

#include <cstdint>
#include <memory>

#include "common/buffer.h"

namespace Vardent {

// Frames objects of type T (a Serializable). Shared through std::shared_ptr.
template <class T>
class Serializer {
 public:
  virtual ~Serializer() = default;

  // The number of bytes Serialize writes for the object.
  virtual uint64_t GetSize(const T& object) const = 0;
  // Writes the object at the buffer's front and advances the buffer past it.
  // A buffer that is too small throws 0x980834.
  virtual void Serialize(const T& object, MutableBuffer& buffer) const = 0;
  // The object at the buffer's front, the buffer advanced past it; or null,
  // the buffer unchanged, when the buffer holds no further object. A damaged
  // object throws and leaves the buffer unchanged.
  virtual std::shared_ptr<T> Deserialize(ConstBuffer& buffer) const = 0;
};

}  // namespace Vardent
