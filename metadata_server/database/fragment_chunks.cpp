// The chunk holder slots of one fragment.
#include "metadata_server/database/fragment_chunks.h"

#include <algorithm>

#include "common/assertion.h"

namespace Vardent {

// Keeps one pointer slot per chunk index and grows the slots on demand: a read past the end gives
// null, while SetServer adds the slots it needs.
FragmentChunks::FragmentChunks(bool full, uint8_t wanted, uint8_t minimum, uint8_t k,
                               uint32_t physicalSize)
    : full(full ? 1 : 0), wanted(wanted), minimum(minimum), k(k), physicalSize(physicalSize) {}

const Server* FragmentChunks::GetServer(uint8_t index) const {
  return index < holders.size() ? holders[index] : nullptr;
}

uint8_t FragmentChunks::CountServers() const {
  return static_cast<uint8_t>(
      std::count_if(holders.begin(), holders.end(), [](const Server* s) { return s != nullptr; }));
}

const Server* FragmentChunks::SetServer(uint8_t index, const Server* server) {
  VARDENT_ASSERT(index < kMaxHolders, "metadata_server/fragment_chunks", 31, "SetServer");
  // Index 3 with no slots yet makes four, 0 to 2 null. Storing null at a high index grows them
  // too, so holders.size() is not the number of servers.
  if (index >= holders.size()) holders.resize(index + 1, nullptr);
  const Server* previous = holders[index];
  holders[index] = server;
  return previous;
}

}  // namespace Vardent
