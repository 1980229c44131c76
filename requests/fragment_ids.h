// Fragment and chunk numbering: a fragment is stored as chunks 0 to 15, and a
// chunk id is the fragment id shifted left by four bits with the chunk's index
// in the low four bits.
#pragma once

#include <cstdint>

namespace Vardent {

constexpr uint64_t kChunksPerFragment = 16;

constexpr uint64_t MakeChunkId(uint64_t fragment_id, uint8_t index) {
  return (fragment_id << 4) | (index & 15u);
}
constexpr uint64_t GetChunkFragmentId(uint64_t chunk_id) { return chunk_id >> 4; }
constexpr uint8_t GetChunkIndex(uint64_t chunk_id) { return static_cast<uint8_t>(chunk_id & 15u); }

// Fragment `index` is full when it lies wholly within the logical size; only
// the last fragment of a file whose size is not a multiple of the fragment
// size is not. The product is taken in 128 bits so that no index wraps.
constexpr bool IsFullFragment(uint64_t index, uint32_t fragment_size, uint64_t logical_size) {
  return (static_cast<unsigned __int128>(index) + 1) * fragment_size <= logical_size;
}

// The number of fragments of a file of logical size > 0; fragment_size > 0.
constexpr uint64_t GetFragmentCount(uint64_t logical_size, uint32_t fragment_size) {
  return (logical_size - 1) / fragment_size + 1;
}

}  // namespace Vardent
