// The fragment index's entry: how a fragment is to be stored and which
// storage server holds each of its chunks.
#pragma once

#include <cstdint>
#include <vector>

namespace Vardent {

class GarbageHeap;
class Server;

// Handlers change the fields directly, under the database mutex.
class FragmentChunks {
 public:
  // At most one holder per chunk index.
  static constexpr uint8_t kMaxHolders = 16;

  // references 1, no holder slots.
  FragmentChunks(bool full, uint8_t wanted, uint8_t minimum, uint8_t k, uint32_t physicalSize);

  // The holder of chunk `index`; null when the slot is empty or beyond the slots.
  const Server* GetServer(uint8_t index) const;
  // The number of slots that hold a server.
  uint8_t CountServers() const;
  // Puts `server` (null empties the slot) into slot `index` below
  // kMaxHolders, growing the slots with nulls up to index + 1 first; returns
  // the previous holder.
  const Server* SetServer(uint8_t index, const Server* server);
  // Drops every held chunk of fragment `fragment` into the garbage heap, from
  // the highest slot down; the slots stay as they are (the entry is about to
  // go). Built with the garbage heap.
  void PutAllIntoGarbage(uint64_t fragment, GarbageHeap& heap) const;

  uint8_t full;     // 0 or 1
  uint8_t wanted;   // chunks to store: N when full, max(N, Q) when not
  uint8_t minimum;  // min(N, Q)
  uint8_t k;
  uint32_t physicalSize;
  uint64_t references = 1;             // records whose fragments name this fragment
  std::vector<const Server*> holders;  // slot i: the holder of chunk i, or null
};

}  // namespace Vardent
