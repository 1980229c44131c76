// Names met lately with the memory leaf that holds each, beside the trie.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "metadata_server/database/key_bytes.h"

namespace Vardent {

namespace TrieImplementation {

struct Node;  // the trie's node header (trie.h)

// Names of up to Entry::kMaxKey bytes with the memory leaf that holds each,
// so that a change of a file met lately loads one entry instead of its way
// from the root: many nodes deep in a large folder, most of them missing
// the processor's caches. Direct-mapped by a hash of the whole name,
// filled by FindLeaf's walks and by new names once a FindLeaf mapped it;
// a name takes its entry from the one there. An entry holding a leaf holds
// that live memory leaf's whole key: an erase clears it, a rebuild that
// moves the leaf (a split of the leaf's own node, the erase of its
// sibling below a parent with bytes) points it at the copy, and Release
// unmaps the table. Stored leaves are not kept: a change converts them.
// Not thread-safe, as the trie.
class LeafCache {
 public:
  struct Entry {
    static constexpr uint64_t kMaxKey = 55;
    const Node* leaf;  // null when empty
    uint8_t size;
    char key[kMaxKey];
  };
  static_assert(sizeof(Entry) == 64, "one entry a cache line");

  LeafCache() = default;
  ~LeafCache() { Drop(); }
  LeafCache(const LeafCache&) = delete;
  LeafCache& operator=(const LeafCache&) = delete;

  // On from the start. Off, the table is unmapped and nothing keeps it.
  void SetOn(bool on) {
    on_ = on;
    if (!on) Drop();
  }

  // The entry of `key`, mapping the table first; null while the cache is
  // off or for a longer key.
  Entry* EntryOf(std::string_view key) {
    if (!on_ || key.size() > Entry::kMaxKey) return nullptr;
    if (entries_ == nullptr && !Map()) return nullptr;
    return &entries_[NameHash(key) & (kEntries - 1)];
  }
  // Has `entry` hold `leaf` with its key, of at most Entry::kMaxKey bytes.
  static void Set(Entry& entry, std::string_view key, const Node* leaf) {
    entry.leaf = leaf;
    entry.size = static_cast<uint8_t>(key.size());
    if (!key.empty()) std::memcpy(entry.key, key.data(), key.size());
  }
  // The leaf of a new name.
  void Note(std::string_view key, const Node* leaf) {
    // Only a cache some lookup uses is filled.
    if (entries_ == nullptr || key.size() > Entry::kMaxKey) return;
    Set(entries_[NameHash(key) & (kEntries - 1)], key, leaf);
  }
  // The entry holding `node` when it is a memory leaf kept in the cache;
  // its key is `head` followed by `tail`. Asked before the node is freed
  // or moved, the caller then clears the entry or points it at the copy.
  Entry* EntryHolding(const Node* node, std::string_view head, std::string_view tail);
  // Unmaps the table; the next EntryOf while on maps it again.
  void Drop();

 private:
  static constexpr uint64_t kEntries = uint64_t{1} << 17;  // 8 MiB

  // False when the system has no memory for the table.
  bool Map();

  Entry* entries_ = nullptr;  // kEntries, mapped by the first EntryOf while on
  bool on_ = true;
};

}  // namespace TrieImplementation

}  // namespace Vardent
