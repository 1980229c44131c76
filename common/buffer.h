// Views of memory (size, pointer) and the base of buffers that own their memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace Vardent {

namespace internal {
// Ends the process: a view was cut by more bytes than it holds.
[[noreturn]] void FailCut();
// Throw the serialisation's shortage errors; called by ValidateSize.
[[noreturn]] void ThrowNotEnoughSpace(uint64_t size, uint64_t required);
[[noreturn]] void ThrowNotEnoughData(uint64_t size, uint64_t required);
}  // namespace internal

// The size in bytes of a view; always the first field.
class BufferBase {
 public:
  explicit BufferBase(uint64_t size) : size_(size) {}

  uint64_t GetSize() const { return size_; }

 protected:
  uint64_t size_;
};

// A view: size, then the pointer P to its first byte. Copying a view copies
// these two words and never the bytes.
template <class P>
class BufferBaseT : public BufferBase {
 public:
  BufferBaseT(P data, uint64_t size) : BufferBase(size), data_(data) {}

  P GetData() const { return data_; }

  // Consumes n bytes from the front. Cutting more than the view holds is a
  // broken invariant of the caller.
  void Cut(uint64_t n) {
    if (n > size_) internal::FailCut();
    data_ = Advance(n);
    size_ -= n;
  }

 protected:
  // The pointer n bytes on; n never exceeds size_.
  P Advance(uint64_t n) const {
    using Byte = std::conditional_t<std::is_const_v<std::remove_pointer_t<P>>, const char, char>;
    return static_cast<Byte*>(data_) + n;
  }
  // An offset past the end gives the empty view at the end rather than one
  // outside the memory.
  void SubView(uint64_t offset, uint64_t length, P* data, uint64_t* size) const {
    offset = std::min(offset, size_);
    *data = Advance(offset);
    *size = std::min(length, size_ - offset);
  }

  P data_;
};

class ConstBuffer;

// A writable view; the target of binary serialisation.
class MutableBuffer : public BufferBaseT<void*> {
 public:
  MutableBuffer() : BufferBaseT(nullptr, 0) {}
  MutableBuffer(void* data, uint64_t size) : BufferBaseT(data, size) {}

  // The bytes from offset on, at most length of them.
  MutableBuffer GetSubBuffer(uint64_t offset, uint64_t length) const {
    MutableBuffer sub;
    SubView(offset, length, &sub.data_, &sub.size_);
    return sub;
  }

  // Copies min(size, source size) bytes to the front and shrinks the view to
  // that count.
  void Copy(const ConstBuffer& source);

  // The file layer shrinks a view to the length of what it read into it.
  void SetSize(uint64_t size) { size_ = size; }

  // Throws 0x980834 when fewer than `required` bytes of space remain.
  void ValidateSize(uint64_t required) const {
    if (size_ < required) internal::ThrowNotEnoughSpace(size_, required);
  }
};

// A read-only view; the source of binary deserialisation.
class ConstBuffer : public BufferBaseT<const void*> {
 public:
  ConstBuffer() : BufferBaseT(nullptr, 0) {}
  ConstBuffer(const void* data, uint64_t size) : BufferBaseT(data, size) {}
  // The same bytes, read-only.
  ConstBuffer(const MutableBuffer& buffer) : BufferBaseT(buffer.GetData(), buffer.GetSize()) {}

  // The bytes from offset on, at most length of them.
  ConstBuffer GetSubBuffer(uint64_t offset, uint64_t length) const {
    ConstBuffer sub;
    SubView(offset, length, &sub.data_, &sub.size_);
    return sub;
  }

  // Throws 0x980835 when fewer than `required` bytes of data remain.
  void ValidateSize(uint64_t required) const {
    if (size_ < required) internal::ThrowNotEnoughData(size_, required);
  }
};

static_assert(sizeof(MutableBuffer) == 2 * sizeof(void*), "a view is two machine words");
static_assert(sizeof(ConstBuffer) == 2 * sizeof(void*), "a view is two machine words");

inline MutableBuffer MakeMutableBuffer(void* data, uint64_t size) {
  return MutableBuffer(data, size);
}
inline ConstBuffer MakeConstBuffer(const void* data, uint64_t size) {
  return ConstBuffer(data, size);
}

// A writable view that owns its memory; each derived class (heap block,
// mapped file range) releases the memory in its own destructor. Not copyable,
// so the memory has one owner; slicing to a MutableBuffer gives a plain view.
class MemoryBuffer : public MutableBuffer {
 public:
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer() = default;

 protected:
  MemoryBuffer(void* data, uint64_t size) : MutableBuffer(data, size) {}
};

}  // namespace Vardent
