// The leaf cache's table and the search for the entry holding a leaf.
#include "metadata_server/database/leaf_cache.h"

#include <new>

#include "metadata_server/database/huge_chunks.h"
#include "metadata_server/database/trie.h"

namespace Vardent {

namespace TrieImplementation {

bool LeafCache::Map() {
  constexpr uint64_t kBytes = kEntries * sizeof(Entry);
  static_assert(kBytes % kHugePageSize == 0, "whole huge pages");
  try {
    char* const table = MapChunk(kBytes, kHugePageSize);
    for (uint64_t at = 0; at < kBytes; at += kHugePageSize) AdviseHugePages(table + at);
    // Zero pages: every entry empty.
    entries_ = reinterpret_cast<Entry*>(table);
  } catch (const std::bad_alloc&) {
    // Only slower without it: the next lookup tries again.
    return false;
  }
  return true;
}

LeafCache::Entry* LeafCache::EntryHolding(const Node* node, std::string_view head,
                                          std::string_view tail) {
  const uint64_t size = head.size() + tail.size();
  if (entries_ == nullptr || node->IsStored() || !node->IsLeaf() || size > Entry::kMaxKey) {
    return nullptr;
  }
  char key[Entry::kMaxKey];
  if (!head.empty()) std::memcpy(key, head.data(), head.size());
  if (!tail.empty()) std::memcpy(key + head.size(), tail.data(), tail.size());
  // Only the entry of its key can hold it.
  Entry& entry = entries_[NameHash({key, size}) & (kEntries - 1)];
  return entry.leaf == node ? &entry : nullptr;
}

void LeafCache::Drop() {
  if (entries_ == nullptr) return;
  UnmapChunk(reinterpret_cast<char*>(entries_), kEntries * sizeof(Entry));
  entries_ = nullptr;
}

}  // namespace TrieImplementation

}  // namespace Vardent
