// The per-server chunk set: open addressing keyed by fragment id.
#include "metadata_server/storage/chunk_set.h"

#include "requests/fragment_ids.h"

namespace Vardent {

// Chunk ids sit in a table whose size is a power of two, so a mask replaces the modulo. Find
// probes from a chunk's home slot to its fragment's entry or the first free slot, and the lookups,
// Insert and Erase build on it. It needs a table with at least one free slot, or it would not end:
// callers rule out an empty table first, and Insert grows the table before it fills.
size_t ChunkSet::SlotOf(uint64_t chunk) const {
  // Fibonacci hashing: consecutive fragment ids spread over the table.
  const uint64_t mixed = GetChunkFragmentId(chunk) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> 32) & (capacity_ - 1);
}

size_t ChunkSet::Find(uint64_t chunk) const {
  const uint64_t fragment = GetChunkFragmentId(chunk);
  size_t slot = SlotOf(chunk);
  while (slots_[slot] != 0 && GetChunkFragmentId(slots_[slot]) != fragment) {
    slot = (slot + 1) & (capacity_ - 1);
  }
  return slot;
}

bool ChunkSet::Insert(uint64_t chunk) {
  if (GetChunkFragmentId(chunk) == 0) {
    if (has_zero_fragment_) return false;
    has_zero_fragment_ = true;
    zero_fragment_chunk_ = chunk;
    ++size_;
    return true;
  }
  // At capacity 16 the twelfth chunk still fits, as 48 is not above 48; the thirteenth doubles the
  // table.
  if ((size_ + 1) * 4 > capacity_ * 3) Grow();
  const size_t slot = Find(chunk);
  if (slots_[slot] != 0) return false;
  slots_[slot] = chunk;
  ++size_;
  return true;
}

bool ChunkSet::Erase(uint64_t chunk) {
  if (GetChunkFragmentId(chunk) == 0) {
    if (!has_zero_fragment_ || zero_fragment_chunk_ != chunk) return false;
    has_zero_fragment_ = false;
    --size_;
    return true;
  }
  if (capacity_ == 0) return false;
  size_t hole = Find(chunk);
  if (slots_[hole] != chunk) return false;
  slots_[hole] = 0;
  --size_;
  // Backward shift: move up every later entry of the run whose home slot
  // does not lie between the hole and itself.
  const size_t mask = capacity_ - 1;
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t home = SlotOf(slots_[next]);
    // Distances are taken modulo the capacity, so runs that wrap work too. With the hole at 3 and
    // an entry at 5, home 3 moves it (2 >= 2), but home 4 keeps it (1 < 2), since a probe from 4
    // would miss slot 3.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      slots_[next] = 0;
      hole = next;
    }
  }
  return true;
}

bool ChunkSet::Contains(uint64_t chunk) const {
  if (GetChunkFragmentId(chunk) == 0) return has_zero_fragment_ && zero_fragment_chunk_ == chunk;
  if (capacity_ == 0) return false;
  return slots_[Find(chunk)] == chunk;
}

bool ChunkSet::ContainsFragment(uint64_t chunk) const {
  if (GetChunkFragmentId(chunk) == 0) return has_zero_fragment_;
  if (capacity_ == 0) return false;
  return slots_[Find(chunk)] != 0;
}

void ChunkSet::Clear() {
  slots_.reset();
  capacity_ = 0;
  size_ = 0;
  has_zero_fragment_ = false;
}

void ChunkSet::Grow() {
  std::unique_ptr<uint64_t[]> old = std::move(slots_);
  const size_t old_capacity = capacity_;
  capacity_ = old_capacity == 0 ? kMinCapacity : old_capacity * 2;
  slots_ = std::make_unique<uint64_t[]>(capacity_);  // zeroed: all free
  for (size_t i = 0; i < old_capacity; ++i) {
    // Find already uses the new capacity, so every entry is placed afresh.
    if (old[i] != 0) slots_[Find(old[i])] = old[i];
  }
}

}  // namespace Vardent
