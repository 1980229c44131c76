// A vector of trivially copyable elements that costs its owner one pointer
// and no allocation while empty: every in-memory file record holds two
// sequences that are nearly always empty, and there are millions of records.
//
// Layout: a null pointer when empty; otherwise a pointer to one heap block
//   offset  0   uint64   size
//           8   uint64   capacity, in elements
//          16   capacity x T, the first `size` of them in use
// The block is freed as soon as the last element goes, so empty() is exactly
// "no block". Iterators are plain pointers, invalidated as std::vector's are
// and also by whatever empties the sequence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vardent::Metadata {

template <class T>
class CompactVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");
  static_assert(alignof(T) <= 16, "elements follow a 16-byte head in a block from operator new");

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  CompactVector() = default;
  CompactVector(std::initializer_list<T> values) { Assign(values.begin(), values.size()); }
  // Lets lists built as std::vector (tests, tables) be assigned and compared.
  CompactVector(const std::vector<T>& values) { Assign(values.data(), values.size()); }
  CompactVector(const CompactVector& other) { Assign(other.data(), other.size()); }
  CompactVector(CompactVector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CompactVector& operator=(const CompactVector& other) {
    if (this != &other) Assign(other.data(), other.size());
    return *this;
  }
  CompactVector& operator=(CompactVector&& other) noexcept {
    if (this != &other) {
      Free(block_);
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~CompactVector() { Free(block_); }

  void swap(CompactVector& other) noexcept { std::swap(block_, other.block_); }
  friend void swap(CompactVector& a, CompactVector& b) noexcept { a.swap(b); }

  friend bool operator==(const CompactVector& a, const CompactVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  size_t size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return block_ == nullptr; }
  T* data() { return block_ == nullptr ? nullptr : Elements(block_); }
  const T* data() const { return block_ == nullptr ? nullptr : Elements(block_); }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](size_t index) { return data()[index]; }
  const T& operator[](size_t index) const { return data()[index]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void clear() { Free(std::exchange(block_, nullptr)); }

  void push_back(T value) {
    const size_t count = size();
    Reserve(count + 1);
    Elements(block_)[count] = value;
    block_->size = count + 1;
  }

  // New elements are all zero bytes, which is their value-initialised form
  // for the element types used here.
  void resize(size_t count) {
    const size_t old = size();
    if (count == 0) return clear();
    if (count > old) {
      Reserve(count);
      std::memset(static_cast<void*>(Elements(block_) + old), 0, sizeof(T) * (count - old));
    }
    block_->size = count;
  }

  void assign(size_t count, T value) {
    if (count == 0) return clear();
    if (block_ == nullptr || block_->capacity < count) {
      Block* fresh = Allocate(count);
      Free(std::exchange(block_, fresh));
    }
    std::fill_n(Elements(block_), count, value);
    block_->size = count;
  }

  // Returns the position of the inserted element.
  T* insert(const T* position, T value) {
    const size_t index = static_cast<size_t>(position - begin());
    const size_t count = size();
    Reserve(count + 1);
    T* elements = Elements(block_);
    std::memmove(static_cast<void*>(elements + index + 1), elements + index,
                 sizeof(T) * (count - index));
    elements[index] = value;
    block_->size = count + 1;
    return elements + index;
  }

  // Returns the position after the erased ones; end() when that empties it.
  T* erase(const T* first, const T* last) {
    const size_t index = static_cast<size_t>(first - begin());
    const size_t removed = static_cast<size_t>(last - first);
    if (removed == 0) return begin() + index;
    const size_t count = size();
    if (removed == count) {
      clear();
      return end();
    }
    T* elements = Elements(block_);
    std::memmove(static_cast<void*>(elements + index), elements + index + removed,
                 sizeof(T) * (count - index - removed));
    block_->size = count - removed;
    return elements + index;
  }
  T* erase(const T* position) { return erase(position, position + 1); }

 private:
  struct Block {
    uint64_t size;
    uint64_t capacity;
  };
  static_assert(sizeof(Block) == 16, "the head before the elements");

  static T* Elements(Block* block) { return reinterpret_cast<T*>(block + 1); }
  static const T* Elements(const Block* block) { return reinterpret_cast<const T*>(block + 1); }

  static Block* Allocate(size_t capacity) {
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + sizeof(T) * capacity));
    block->size = 0;
    block->capacity = capacity;
    return block;
  }
  static void Free(Block* block) {
    if (block != nullptr) ::operator delete(block);
  }

  // Room for `count` elements, growing geometrically as std::vector does.
  void Reserve(size_t count) {
    const size_t capacity = block_ == nullptr ? 0 : block_->capacity;
    if (count <= capacity) return;
    Block* fresh = Allocate(std::max(count, 2 * capacity));
    if (block_ != nullptr) {
      fresh->size = block_->size;
      std::memcpy(static_cast<void*>(Elements(fresh)), Elements(block_), sizeof(T) * block_->size);
    }
    Free(std::exchange(block_, fresh));
  }

  void Assign(const T* values, size_t count) {
    if (count == 0) return clear();
    if (block_ == nullptr || block_->capacity < count) {
      Block* fresh = Allocate(count);
      Free(std::exchange(block_, fresh));
    }
    std::memcpy(static_cast<void*>(Elements(block_)), values, sizeof(T) * count);
    block_->size = count;
  }

  Block* block_ = nullptr;
};

}  // namespace Vardent::Metadata
