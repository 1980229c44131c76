// Decodes a request part whose bytes are all in the connection's read-ahead
// buffer, on the calling thread and without a task per field: one pass over
// the fields checks that each is whole in the buffer, a second takes them.
// Anything else (a field cut short, a length over its limit, a field kind
// that reads in steps) leaves the buffer as it was for the decoder tasks,
// which then read and fail exactly as they always do.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "connection_manager/field_limits.h"
#include "connection_manager/field_types.h"

namespace Vardent {

class BufferedFieldReader {
 public:
  // `data` holds `size` buffered bytes; `measuring` picks the pass.
  BufferedFieldReader(const char* data, uint64_t size, ChainState& state, bool measuring)
      : data_(data), size_(size), state_(state), measuring_(measuring) {}

  // Whether every field so far is whole in the buffer (the first pass), and
  // the bytes they take.
  bool IsWhole() const { return whole_; }
  uint64_t GetUsed() const { return offset_; }

  template <class T>
  void Read(T& destination) {
    if (!whole_) return;
    if constexpr (FixedField<T>) {
      Take(&destination, sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
      uint32_t length = 0;
      if (!TakePrefix(length)) return;
      if (length > kMaxStringLength || !Has(length)) {
        whole_ = false;
        return;
      }
      if (!measuring_) destination.assign(data_ + offset_, length);
      offset_ += length;
    } else if constexpr (PackedFields<T>) {
      if (!Has(MinWireSize<T>::kValue)) {
        whole_ = false;
        return;
      }
      std::apply([this](auto&... elements) { (Take(&elements, sizeof(elements)), ...); },
                 TieFields(destination));
    } else if constexpr (IsFixedVector<T>::value) {
      ReadVector(destination);
    } else {
      // Strings in containers, maps and file regions read in steps.
      whole_ = false;
    }
  }

 private:
  template <class T>
  struct IsFixedVector : std::false_type {};
  template <FixedField E>
  struct IsFixedVector<std::vector<E>> : std::true_type {};

  bool Has(uint64_t bytes) const { return bytes <= size_ - offset_; }
  // Copies the next `bytes` out (only while decoding); false when they are
  // not all buffered.
  bool Take(void* target, uint64_t bytes) {
    if (!Has(bytes)) {
      whole_ = false;
      return false;
    }
    if (!measuring_) std::memcpy(target, data_ + offset_, bytes);
    offset_ += bytes;
    return true;
  }
  // A length or count, read in both passes.
  bool TakePrefix(uint32_t& prefix) {
    if (!Has(sizeof(prefix))) {
      whole_ = false;
      return false;
    }
    std::memcpy(&prefix, data_ + offset_, sizeof(prefix));
    offset_ += sizeof(prefix);
    return true;
  }
  template <class E>
  void ReadVector(std::vector<E>& destination) {
    uint32_t count = 0;
    if (!TakePrefix(count)) return;
    const uint64_t bytes = uint64_t{count} * sizeof(E);
    if (!Has(bytes)) {
      whole_ = false;
      return;
    }
    if (!measuring_) {
      destination.clear();
      const uint64_t capacity = destination.capacity();
      destination.resize(count);
      // Growth beyond the bytes received is slack, as the decoder tasks count it.
      const uint64_t grown = (destination.capacity() - capacity) * sizeof(E);
      if (grown > bytes) ChargeDecodedMemory(state_, grown - bytes);
      if (bytes > 0) std::memcpy(destination.data(), data_ + offset_, bytes);
    }
    offset_ += bytes;
  }

  const char* const data_;
  const uint64_t size_;
  ChainState& state_;
  const bool measuring_;
  bool whole_ = true;
  uint64_t offset_ = 0;
};

}  // namespace Vardent
