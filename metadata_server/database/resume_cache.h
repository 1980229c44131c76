// Where the trie's recent walks passed, so that the walk of a folder's next
// key starts where its way leaves the last walk's, not at the root.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vardent {

namespace TrieImplementation {

struct Node;  // the trie's node header (trie.h)

// Places a walk of Find(key, point) passed, kept per folder so that the
// next key of the folder need not load again the nodes above the bytes it
// shares with the last one. A place is the loop's whole state at a
// memory node whose way from the root is all memory: the node, its slot,
// the top slot and the key bytes above it (`consumed`). A walk of any key
// that shares the recorded key's first consumed + 1 bytes (the node's
// path and the byte its parents decide on) reaches that same state while
// no slot on the way is written. Writes to slots that hold stored nodes
// (conversions) never are; a Join writes only slots of nodes with exactly
// its `consumed` bytes above them, below that key's path, so it forgets
// the places at or below that depth of the keys sharing those bytes; an
// erase does the same for the depth of the leaf's parent, whose slot is
// the one it writes; Assign and Release forget everything.
struct ResumePlace {
  Node* node;
  Node** slot;
  Node** top_slot;
  uint64_t consumed;
};
struct ResumeCache {
  // Folders by hash into sets of a few entries each, the least recently
  // used entry of a set going to a new folder: a direct mapping would
  // leave the folders that share an entry starting near the root every
  // time.
  static constexpr uint64_t kWays = 4;
  static constexpr uint64_t kEntries = 64;
  static constexpr uint64_t kSets = kEntries / kWays;
  static constexpr uint64_t kMaxKey = 128;    // longer keys are not kept
  static constexpr uint64_t kMaxPlaces = 64;  // by depth in bytes; deeper ones are not kept
  // Per entry: places[..size], one per `consumed`, ascending; `deepest` is
  // the last one's consumed + 1, 0 when there is none.
  static_assert(kEntries <= 64, "one bit per entry");
  uint64_t active = 0;               // bit e: entry e holds places
  uint64_t clock = 0;                // walks so far
  uint64_t folder[kEntries] = {};    // hash of the folder last walked with the entry
  uint64_t last_use[kEntries] = {};  // clock of that walk
  uint64_t deepest[kEntries] = {};
  uint64_t size[kEntries] = {};
  uint64_t key_size[kEntries] = {};
  char key[kEntries][kMaxKey];
  ResumePlace places[kEntries][kMaxPlaces];
  // Every entry in the byte order of its key, so that the keys sharing a
  // prefix with one lie next to it and a join looks at its own key's
  // neighbours alone; rank[e] is entry e's place in `order`.
  uint8_t order[kEntries];
  uint8_t rank[kEntries];
  // Each key's first 8 bytes, padded with zeros, as a number that orders
  // as the keys do: most neighbours are told apart without their keys.
  uint64_t head[kEntries] = {};
  uint64_t last = 0;  // the entry of the last walk

  ResumeCache();
  std::string_view KeyOf(uint64_t entry) const { return {key[entry], key_size[entry]}; }
  // Whether entry a's key sorts before entry b's.
  bool Before(uint64_t a, uint64_t b) const;
  // Moves `entry` to its place in `order` after its key changed.
  void Reorder(uint64_t entry);
  // Forgets entry's places at or below `consumed` when its key shares
  // the first `consumed` bytes of `shared`, whose head is `shared_head`;
  // false when it does not.
  bool Forget(uint64_t entry, std::string_view shared, uint64_t shared_head, uint64_t consumed);
  // Forgets entry's places at or below `consumed`.
  void Trim(uint64_t entry, uint64_t consumed);
  // Forgets the places at or below `consumed` of the keys that share the
  // first `consumed` bytes of `changed`: those a change writing slots at
  // that depth below those bytes may have moved.
  void ForgetPlaces(std::string_view changed, uint64_t consumed);
  void ForgetAll();
};

}  // namespace TrieImplementation

}  // namespace Vardent
