// The namespace trie: every name maps to its file record, through nodes in
// memory and nodes stored read-only inside a mapped snapshot.
//
// A crit-bit trie with path compression. Each node adds a key fragment to the
// path from the root; an inner node branches on bit b (its flags' bits 0 to
// 2) of the decision byte, the key byte that follows the node's whole path
// (0 when the key ends there): child 0 holds the keys with bit b clear. Nodes
// below it that decide on the same byte have empty fragments and lower bits.
// An in-order walk therefore visits keys in ascending byte order.
//
// Node header, the same for every kind, followed directly by the fragment:
//   uint8    flags: 0x80 stored, 0x40 leaf, bits 0-2 the bit of an inner node
//   uint16   L, the fragment's length (unaligned, little-endian)
//   L bytes  key fragment
// The four kinds:
//   memory inner  one allocation: child 0 pointer, child 1 pointer, header
//   memory leaf   one allocation: Metadata::File, header
//   stored inner  header, then uint64 back-offset of child 0 and uint32
//                 back-offset of child 1 (15 + L bytes); a child lies at the
//                 node's address minus its offset
//   stored leaf   header, then the stored file record (3 + L + its size bytes)
// Stored nodes are written in post-order, child 0's subtree first, so a
// stored subtree is one stretch from its leftmost leaf to its own node, and
// every child of a stored node is stored. A change converts only the nodes
// on its path into memory nodes (copy-on-write).
//
// Keys never contain a zero byte and are at most 65535 bytes long; Insert
// refuses others. Depth grows with key length, so nothing here recurses.
// Not thread-safe: the owner serialises every call (the database mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata_server/database/file_record.h"
#include "metadata_server/database/file_ref.h"
#include "metadata_server/database/leaf_cache.h"
#include "metadata_server/database/node_arena.h"
#include "metadata_server/database/resume_cache.h"

namespace Vardent {

namespace TrieImplementation {

constexpr uint8_t kStoredFlag = 0x80;
constexpr uint8_t kLeafFlag = 0x40;
constexpr uint8_t kBitMask = 0x07;
constexpr uint64_t kHeaderSize = 3;
// Header and the two back-offsets of a stored inner node, without the fragment.
constexpr uint64_t kStoredInnerSize = kHeaderSize + 8 + 4;
constexpr uint64_t kMaxKeyLength = 0xFFFF;
// Child 1 back-offsets and the snapshot trailer hold node sizes in 32 bits.
constexpr uint64_t kMaxNodeSize = 0xFFFFFFFF;

// The header of every node; the fragment follows it.
struct Node {
  uint8_t flags;
  uint8_t length[2];

  bool IsStored() const { return (flags & kStoredFlag) != 0; }
  bool IsLeaf() const { return (flags & kLeafFlag) != 0; }
  unsigned GetBit() const { return flags & kBitMask; }
  uint16_t GetLength() const { return static_cast<uint16_t>(length[0] | (length[1] << 8)); }
  const char* GetFragment() const { return reinterpret_cast<const char*>(this) + kHeaderSize; }
};
static_assert(sizeof(Node) == kHeaderSize && alignof(Node) == 1, "the header is 3 bytes");

// Child `side` (0 or 1) of an inner node of either kind.
const Node* GetChild(const Node* node, unsigned side);
// The record of a leaf of either kind.
FileRef GetRecord(const Node* node);

// Receives the stored form piece by piece, in order.
using Writer = std::function<void(const void* data, uint64_t length)>;

// Writes the subtree of `node` in the stored form, post-order. Returns (a, d):
// d is the size of the node's own stored node, a the bytes of its subtree
// written before it. A stored subtree is copied as one block. Throws 0x980001,
// possibly after a partial write, for a leaf whose record cannot be stored or
// whose stored node would reach 4 GiB; a writer's error propagates.
std::pair<uint64_t, uint64_t> DumpNode(const Node* node, const Writer& writer);

}  // namespace TrieImplementation

class Trie {
 public:
  using Node = TrieImplementation::Node;
  // Receives each record of a walk with its whole key.
  using Visitor = std::function<void(std::string_view key, const FileRef& record)>;

  Trie() = default;
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Where a key that Find missed joins the trie: good for one Insert of
  // that key while the trie does not change in between.
  struct InsertPoint {
    Node** slot = nullptr;      // of the node the key leaves the trie at; null when not noted
    Node** top_slot = nullptr;  // of the top node deciding on the same key byte
    uint64_t consumed = 0;      // bytes of the key above that node
    // The node at `slot` is instead the first stored inner node on the
    // key's way: Insert converts on from there rather than from the root.
    bool onward = false;
  };

  // Exact lookup; changes and allocates nothing.
  FileRef Find(std::string_view key) const;
  // The same for a thread that may change the trie (it holds it alone):
  // through the leaf cache while that is on, which it fills.
  FileRef FindLeaf(std::string_view key);
  // The same, noting for a missing key where it would join or, when a
  // stored inner node lies on its way, where Insert walks on from. With `resume` the
  // walk starts where an earlier walk of a key in the same folder passed
  // with the bytes both keys share, when that place is still known to be on
  // the way (see ResumeCache); the result and point are the same either way.
  FileRef Find(std::string_view key, InsertPoint& point, bool resume = true);

  // The in-memory record of `key`, created all zeros when absent (the count
  // grows by one); a stored leaf on the way is converted. With failIfExists
  // an existing key gives null, its content unchanged (stored inner nodes on
  // its path are still converted). Throws 0x980001 for a key with a zero
  // byte or longer than 65535 bytes, with the trie unchanged. Every
  // insertion or removal may move in-memory records.
  Metadata::File* Insert(std::string_view key, bool failIfExists);
  // Insert(key, false) of a key that Find(key, point) missed, without
  // walking to it again. The caller has checked the key (no zero byte, at
  // most 65535 bytes), so that a replay reads each name once less.
  Metadata::File* Insert(std::string_view key, const InsertPoint& point);

  // Removes the leaf of `key` with its record; false, with nothing changed,
  // when absent.
  bool Erase(std::string_view key);

  // See NodeArena::SetPrefault.
  void SetPrefault(bool on, uint64_t record_bytes = 0) { arena_.SetPrefault(on, record_bytes); }
  // On from the start. Off, the cache's table is unmapped and nothing keeps
  // it: for a long run of changes that look few names up twice (the
  // journal's replay at start).
  void SetLeafCache(bool on);

  // Frees every memory node and record; stored nodes belong to their mapping,
  // which its owner releases after this. The trie is then empty.
  void Release();

  // Releases the memory nodes, then bases the trie on stored nodes that the
  // caller keeps alive: `root` (null for an empty trie) and its record count.
  void Assign(const Node* root, uint64_t count);

  // Calls `visitor` in key order for every record under `prefix` that is not
  // a placeholder. With a separator other than 0, keys that hold the
  // separator after the prefix are left out. Changes nothing; allocates only
  // for paths deeper or keys longer than usual.
  void WalkPrefix(std::string_view prefix, char separator, const Visitor& visitor) const;

  const Node* GetRoot() const { return root_; }
  uint64_t GetCount() const { return count_; }

 private:
  // Checks a key Insert is given; throws 0x980001 for a bad one.
  static void CheckKey(std::string_view key);
  // Insert's walk from the node at `slot`, with `consumed` bytes of the key
  // above it and `top_slot` that of the top node of the decision byte there.
  Metadata::File* InsertFrom(Node** slot, Node** top_slot, std::string_view key, uint64_t consumed,
                             bool failIfExists);
  // Adds the leaf of `key`, whose bytes from `consumed` on leave the trie
  // after `m` bytes of the fragment of the node at `slot`.
  Metadata::File* Join(Node** slot, Node** top_slot, std::string_view key, uint64_t consumed,
                       uint64_t m);

  // See ResumeCache. Forget the places a change's writes may move.
  void ForgetPlaces(std::string_view key, uint64_t consumed);
  void ForgetAllPlaces();

  Node* root_ = nullptr;                 // stored nodes are never written through it
  uint64_t count_ = 0;                   // leaves
  TrieImplementation::NodeArena arena_;  // every memory node
  // Made by the first Find that notes a point.
  std::unique_ptr<TrieImplementation::ResumeCache> resume_;
  TrieImplementation::LeafCache leaves_;  // for FindLeaf; its table is mapped by the first one
};

}  // namespace Vardent
