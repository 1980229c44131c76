// The chunks one storage server holds: at most one chunk per fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Vardent {

// A set of chunk ids in which two ids are the same entry when their
// fragment ids are equal: Insert refuses another index of a held fragment,
// Erase takes only the exact id.
//
// Open addressing with linear probing over 8-byte slots, at most three
// quarters full, so that a server holding millions of chunks costs 11 to 22
// bytes per chunk. Slot value 0 marks a free slot; the chunks of fragment 0
// (ids 0 to 15) are kept beside the table. Erase shifts the following run
// back, so no tombstones accumulate. Not thread-safe.
class ChunkSet {
 public:
  ChunkSet() = default;
  ChunkSet(ChunkSet const&) = delete;
  ChunkSet& operator=(ChunkSet const&) = delete;

  // False, unchanged, when a chunk of the same fragment is held.
  bool Insert(uint64_t chunk);
  // False, unchanged, unless exactly `chunk` is held.
  bool Erase(uint64_t chunk);
  bool Contains(uint64_t chunk) const;
  // Whether any chunk of `chunk`'s fragment is held.
  bool ContainsFragment(uint64_t chunk) const;
  size_t Size() const { return size_; }
  // Frees the table.
  void Clear();
  // Bytes of the table.
  size_t MemoryUsage() const { return capacity_ * sizeof(uint64_t); }

  // Every chunk id once, fragment 0's first, then in slot order. `fn` must
  // not change the set.
  template <class Function>
  void ForEach(Function&& fn) const {
    if (has_zero_fragment_) fn(zero_fragment_chunk_);
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i] != 0) fn(slots_[i]);
    }
  }

  // The same order, begun at a position picked by `start` (any value) and
  // wrapping round, until `fn` returns false or every chunk was given once.
  // Only the table's slots are walked, so a start costs nothing however
  // large the set is.
  template <class Function>
  void ForEachFrom(uint64_t start, Function&& fn) const {
    const size_t positions = capacity_ + 1;  // fragment 0's first
    const size_t first = static_cast<size_t>(start % positions);
    for (size_t step = 0; step < positions; ++step) {
      const size_t position = (first + step) % positions;
      if (position == 0) {
        if (has_zero_fragment_ && !fn(zero_fragment_chunk_)) return;
      } else if (slots_[position - 1] != 0 && !fn(slots_[position - 1])) {
        return;
      }
    }
  }

 private:
  static constexpr size_t kMinCapacity = 16;  // a power of two

  size_t SlotOf(uint64_t chunk) const;
  // The slot holding a chunk of `chunk`'s fragment, or the free slot that
  // ends its probe run.
  size_t Find(uint64_t chunk) const;
  void Grow();

  std::unique_ptr<uint64_t[]> slots_;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t size_ = 0;      // fragment 0's chunk included
  bool has_zero_fragment_ = false;
  uint64_t zero_fragment_chunk_ = 0;
};

}  // namespace Vardent
