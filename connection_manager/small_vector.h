// A vector that keeps its first few elements inside the owner, so that the
// common small request costs no allocation for its lists.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace Vardent {

// Contiguous either way: the first kInline elements live in the object, a
// longer list moves once to the heap. T must be default-constructible.
template <class T, size_t kInline>
class SmallVector {
 public:
  SmallVector() = default;
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;

  void push_back(T value) {
    if (!on_heap_) {
      if (size_ < kInline) {
        inline_[size_++] = std::move(value);
        return;
      }
      heap_.reserve(2 * kInline);
      for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i]));
      on_heap_ = true;
    }
    heap_.push_back(std::move(value));
    ++size_;
  }
  // Releases the last element.
  void pop_back() {
    if (on_heap_) {
      heap_.pop_back();
    } else {
      inline_[size_ - 1] = T();
    }
    --size_;
  }
  // Releases the elements; heap capacity stays for reuse.
  void clear() {
    if (on_heap_) {
      heap_.clear();
    } else {
      for (size_t i = 0; i < size_; ++i) inline_[i] = T();
    }
    on_heap_ = false;
    size_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  T& operator[](size_t index) { return data()[index]; }
  T& back() { return data()[size_ - 1]; }

 private:
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
  size_t size_ = 0;
  bool on_heap_ = false;  // every element is in heap_
};

}  // namespace Vardent
