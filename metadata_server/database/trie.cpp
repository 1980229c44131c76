// The trie's nodes, lookups, copy-on-write changes, post-order writer and walks.
#include "metadata_server/database/trie.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/assertion.h"
#include "common/buffer_serialization.h"
#include "common/exception.h"
#include "metadata_server/database/key_bytes.h"

namespace Vardent {

namespace TrieImplementation {

namespace {

using Metadata::File;
using Metadata::FileRecord;

constexpr char kSourceFile[] = "metadata_server/trie";
constexpr uint64_t kChildrenSize = 2 * sizeof(Node*);

// Bytes of a key, possibly pointing into a node that is about to be freed:
// every node is built from its pieces before the old one goes.
struct Piece {
  const char* data = nullptr;
  uint64_t size = 0;
};

Piece FragmentOf(const Node* node) { return {node->GetFragment(), node->GetLength()}; }

// A memory inner node's children lie directly before its header.
Node** Children(const Node* node) {
  return reinterpret_cast<Node**>(
      const_cast<char*>(reinterpret_cast<const char*>(node) - kChildrenSize));
}

// A memory leaf's record lies directly before its header.
File* MemoryRecord(const Node* node) {
  return reinterpret_cast<File*>(
      const_cast<char*>(reinterpret_cast<const char*>(node) - sizeof(File)));
}

const char* AfterFragment(const Node* node) { return node->GetFragment() + node->GetLength(); }

const FileRecord* StoredRecord(const Node* node) { return FileRecord::At(AfterFragment(node)); }

uint64_t StoredChild0Offset(const Node* node) {
  return internal::LoadLittleEndian<uint64_t>(AfterFragment(node));
}

uint32_t StoredChild1Offset(const Node* node) {
  return internal::LoadLittleEndian<uint32_t>(AfterFragment(node) + 8);
}

// The bytes before a memory node's header that its allocation holds.
uint64_t PrefixSize(const Node* node) { return node->IsLeaf() ? sizeof(File) : kChildrenSize; }

// A memory node with the fragment a + b and uninitialised children or record.
Node* AllocateNode(NodeArena& arena, uint64_t prefix, uint8_t flags, Piece a, Piece b) {
  const uint64_t length = a.size + b.size;
  VARDENT_ASSERT(length <= kMaxKeyLength, kSourceFile, 93, "AllocateNode");
  char* block = static_cast<char*>(arena.Allocate(prefix + kHeaderSize + length));
  Node* node = reinterpret_cast<Node*>(block + prefix);
  node->flags = flags;
  node->length[0] = static_cast<uint8_t>(length);
  node->length[1] = static_cast<uint8_t>(length >> 8);
  char* fragment = block + prefix + kHeaderSize;
  if (a.size > 0) std::memcpy(fragment, a.data, a.size);
  if (b.size > 0) std::memcpy(fragment + a.size, b.data, b.size);
  return node;
}

void FreeBlock(NodeArena& arena, Node* node, uint64_t prefix) {
  arena.Free(reinterpret_cast<char*>(node) - prefix, prefix + kHeaderSize + node->GetLength());
}

// Frees a memory node with its record; its children stay.
void FreeNode(NodeArena& arena, Node* node) {
  if (node->IsLeaf()) MemoryRecord(node)->~File();
  FreeBlock(arena, node, PrefixSize(node));
}

Node* NewInner(NodeArena& arena, unsigned bit, Piece a, Piece b, Node* child0, Node* child1) {
  Node* node = AllocateNode(arena, kChildrenSize, static_cast<uint8_t>(bit), a, b);
  Children(node)[0] = child0;
  Children(node)[1] = child1;
  return node;
}

Node* NewLeaf(NodeArena& arena, Piece a, Piece b) {
  Node* node = AllocateNode(arena, sizeof(File), kLeafFlag, a, b);
  new (MemoryRecord(node)) File();
  return node;
}

// A memory copy of `old` (either kind) with the fragment a + b, keeping its
// bit and children or its record; a memory `old` is freed. Nothing changes
// when it throws.
Node* Rebuild(NodeArena& arena, Node* old, Piece a, Piece b) {
  Node* node;
  if (old->IsLeaf()) {
    node = AllocateNode(arena, sizeof(File), kLeafFlag, a, b);
    if (old->IsStored()) {
      try {
        new (MemoryRecord(node)) File(*StoredRecord(old));
      } catch (...) {
        FreeBlock(arena, node, sizeof(File));
        throw;
      }
    } else {
      new (MemoryRecord(node)) File(std::move(*MemoryRecord(old)));
    }
  } else {
    node = NewInner(arena, old->GetBit(), a, b, const_cast<Node*>(GetChild(old, 0)),
                    const_cast<Node*>(GetChild(old, 1)));
  }
  if (!old->IsStored()) FreeNode(arena, old);
  return node;
}

// Fragments up to this long are compared in line: most are a few bytes,
// and a call costs a walk more than the compare does.
constexpr uint64_t kInlineCompare = 16;

// An empty key may come without any bytes behind it.
bool SameBytes(const char* a, const char* b, uint64_t length) {
  if (length > kInlineCompare) return std::memcmp(a, b, length) == 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The child on `side` of an inner node of either kind. A memory node's two
// children are both loaded before the side is known, so that the next node's
// load waits for the key's byte alone, not for that and then a pointer.
const Node* NextNode(const Node* node, unsigned side) {
  if (node->IsStored()) return GetChild(node, side);
  Node* const* children = Children(node);
  const auto zero = reinterpret_cast<uintptr_t>(children[0]);
  const auto one = reinterpret_cast<uintptr_t>(children[1]);
  return reinterpret_cast<const Node*>(zero ^ ((zero ^ one) & (uintptr_t{0} - side)));
}

unsigned HighestBit(uint8_t value) { return static_cast<unsigned>(std::bit_width(value)) - 1; }

uint8_t ByteAt(const char* bytes, uint64_t size, uint64_t index) {
  return index < size ? static_cast<uint8_t>(bytes[index]) : 0;
}

unsigned Side(uint8_t decision_byte, const Node* node) {
  return (decision_byte >> node->GetBit()) & 1;
}

// The leaf of `key` below `node`, or null.
const Node* FindNode(const Node* node, std::string_view key) {
  if (node == nullptr) return nullptr;
  const char* rest = key.data();
  uint64_t remaining = key.size();
  while (true) {
    const uint64_t length = node->GetLength();
    if (remaining < length || !SameBytes(node->GetFragment(), rest, length)) return nullptr;
    rest += length;
    remaining -= length;
    if (node->IsLeaf()) return remaining == 0 ? node : nullptr;
    node = NextNode(node, Side(ByteAt(rest, remaining, 0), node));
  }
}

// Values kept inside the object up to N, on the heap beyond, so that an
// ordinary walk allocates nothing while a deep one is bounded by the heap
// rather than the thread's stack. T is trivially copyable.
template <class T, uint64_t N>
class InlineVector {
 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  bool IsEmpty() const { return size_ == 0; }
  uint64_t GetSize() const { return size_; }
  const T* GetData() const { return data_; }

  void Resize(uint64_t size) {
    Reserve(size);
    size_ = size;
  }
  void Append(const T* values, uint64_t count) {
    Reserve(size_ + count);
    if (count > 0) std::memcpy(data_ + size_, values, sizeof(T) * count);
    size_ += count;
  }
  void Push(const T& value) { Append(&value, 1); }
  T Pop() { return data_[--size_]; }

 private:
  void Reserve(uint64_t wanted) {
    if (wanted <= capacity_) return;
    const uint64_t capacity = std::max(wanted, 2 * capacity_);
    std::unique_ptr<T[]> heap(new T[capacity]);
    std::memcpy(heap.get(), data_, sizeof(T) * size_);
    heap_ = std::move(heap);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  uint64_t size_ = 0;
  uint64_t capacity_ = N;
};

}  // namespace

const Node* GetChild(const Node* node, unsigned side) {
  if (!node->IsStored()) return Children(node)[side];
  const uint64_t offset = side == 0 ? StoredChild0Offset(node) : StoredChild1Offset(node);
  return reinterpret_cast<const Node*>(reinterpret_cast<const char*>(node) - offset);
}

FileRef GetRecord(const Node* node) {
  if (node->IsStored()) return FileRef{nullptr, StoredRecord(node)};
  return FileRef{MemoryRecord(node), nullptr};
}

std::pair<uint64_t, uint64_t> DumpNode(const Node* root, const Writer& writer) {
  // Memory inner nodes wait on this stack for their children's results.
  struct Frame {
    const Node* node;
    int stage;  // children done: 0, 1 or 2
    uint64_t a0, d0, a1, d1;
  };
  std::vector<Frame> stack;
  std::string scratch;  // one node's header, fragment and back-offsets
  std::pair<uint64_t, uint64_t> result;
  const Node* node = root;
  while (true) {
    if (node != nullptr) {
      if (!node->IsStored() && !node->IsLeaf()) {
        stack.push_back(Frame{node, 0, 0, 0, 0, 0});
        node = GetChild(node, 0);
        continue;
      }
      const uint64_t length = node->GetLength();
      if (node->IsStored() && node->IsLeaf()) {
        const uint64_t size = kHeaderSize + length + StoredRecord(node)->GetSize();
        writer(node, size);
        result = {0, size};
      } else if (node->IsStored()) {
        const Node* first = node;
        while (!first->IsLeaf()) first = GetChild(first, 0);
        const uint64_t before = static_cast<uint64_t>(reinterpret_cast<const char*>(node) -
                                                      reinterpret_cast<const char*>(first));
        const uint64_t size = kStoredInnerSize + length;
        writer(first, before + size);
        result = {before, size};
      } else {
        const File& record = *MemoryRecord(node);
        const uint64_t size = kHeaderSize + length + record.GetStoredSize();
        if (size > kMaxNodeSize) {
          VARDENT_THROW(0x980001, kSourceFile, 320, "DumpNode",
                        "A trie leaf of %1% bytes cannot be stored: at most 4294967295.", size);
        }
        scratch.assign(reinterpret_cast<const char*>(node), kHeaderSize + length);
        scratch[0] = static_cast<char>(kStoredFlag | kLeafFlag);
        writer(scratch.data(), scratch.size());
        record.Write(writer);
        result = {0, size};
      }
      node = nullptr;
    }
    if (stack.empty()) return result;
    Frame& frame = stack.back();
    if (frame.stage == 0) {
      frame.a0 = result.first;
      frame.d0 = result.second;
      frame.stage = 1;
      node = GetChild(frame.node, 1);
      continue;
    }
    frame.a1 = result.first;
    frame.d1 = result.second;
    const Node* inner = frame.node;
    const uint64_t length = inner->GetLength();
    scratch.assign(reinterpret_cast<const char*>(inner), kHeaderSize + length);
    scratch[0] = static_cast<char>(kStoredFlag | inner->GetBit());
    char offsets[12];
    internal::StoreLittleEndian(offsets, frame.d0 + frame.a1 + frame.d1);
    internal::StoreLittleEndian(offsets + 8, static_cast<uint32_t>(frame.d1));
    scratch.append(offsets, sizeof offsets);
    writer(scratch.data(), scratch.size());
    result = {frame.a0 + frame.d0 + frame.a1 + frame.d1, kStoredInnerSize + length};
    stack.pop_back();
  }
}

}  // namespace TrieImplementation

using TrieImplementation::Children;
using TrieImplementation::FragmentOf;
using TrieImplementation::LeafCache;
using TrieImplementation::MemoryRecord;
using TrieImplementation::Piece;

namespace {

[[noreturn]] void ThrowKeyWithZeroByte() {
  VARDENT_THROW(0x980001, TrieImplementation::kSourceFile, 368, "Insert",
                "A name holding a zero byte cannot be stored.");
}

[[noreturn]] void ThrowKeyTooLong(uint64_t length) {
  VARDENT_THROW(0x980001, TrieImplementation::kSourceFile, 373, "Insert",
                "A name of %1% bytes cannot be stored: at most 65535.", length);
}

}  // namespace

Trie::~Trie() { Release(); }

FileRef Trie::Find(std::string_view key) const {
  const Node* const leaf = TrieImplementation::FindNode(root_, key);
  return leaf == nullptr ? FileRef() : TrieImplementation::GetRecord(leaf);
}

FileRef Trie::FindLeaf(std::string_view key) {
  LeafCache::Entry* const entry = leaves_.EntryOf(key);
  if (entry != nullptr && entry->leaf != nullptr && entry->size == key.size() &&
      TrieImplementation::SameBytes(entry->key, key.data(), key.size())) {
    return FileRef{MemoryRecord(entry->leaf), nullptr};
  }
  const Node* const leaf = TrieImplementation::FindNode(root_, key);
  if (leaf == nullptr) return FileRef();
  if (entry != nullptr && !leaf->IsStored()) LeafCache::Set(*entry, key, leaf);
  return TrieImplementation::GetRecord(leaf);
}

void Trie::SetLeafCache(bool on) { leaves_.SetOn(on); }

FileRef Trie::Find(std::string_view key, InsertPoint& point, bool resume) {
  using namespace TrieImplementation;
  point = InsertPoint{};
  Node* node = root_;
  if (node == nullptr) return FileRef();
  // The same walk as Insert's, keeping its slots while every node passed is
  // in memory.
  Node** slot = &root_;
  Node** top_slot = &root_;
  bool noted = true;
  uint64_t consumed = 0;
  // The entry this walk takes its start from and records into, if any.
  ResumeCache* cache = nullptr;
  uint64_t entry = 0;
  uint64_t recorded = 0;
  // Where the first stored inner node on the way was met.
  InsertPoint onward;
  if (resume && key.size() <= ResumeCache::kMaxKey) {
    if (resume_ == nullptr) resume_ = std::make_unique<ResumeCache>();
    cache = resume_.get();
    const size_t end = key.rfind('/');
    const uint64_t folder = NameHash(key.substr(0, end == key.npos ? 0 : end));
    const uint64_t first = folder % ResumeCache::kSets * ResumeCache::kWays;
    entry = first;
    for (uint64_t way = first; way < first + ResumeCache::kWays; ++way) {
      if (cache->folder[way] == folder) {
        entry = way;
        break;
      }
      if (cache->last_use[way] < cache->last_use[entry]) entry = way;
    }
    cache->folder[entry] = folder;
    cache->last_use[entry] = ++cache->clock;
    const uint64_t limit = std::min<uint64_t>(key.size(), cache->key_size[entry]);
    const uint64_t shared = SharedBytes(key.data(), cache->key[entry], limit);
    ResumePlace* places = cache->places[entry];
    recorded = cache->size[entry];
    while (recorded > 0 && places[recorded - 1].consumed >= shared) --recorded;
    if (recorded > 0) {
      // Recorded again as the walk's first node.
      const ResumePlace& place = places[--recorded];
      node = place.node;
      slot = place.slot;
      top_slot = place.top_slot;
      consumed = place.consumed;
    }
    // The places kept hold for the bytes both keys share.
    if (!key.empty()) std::memcpy(cache->key[entry], key.data(), key.size());
    cache->key_size[entry] = key.size();
    cache->head[entry] = HeadOf(key);
    cache->Reorder(entry);
    cache->last = entry;
  }
  const char* rest = key.data() + consumed;
  uint64_t remaining = key.size() - consumed;
  FileRef found;
  while (true) {
    // Below a stored node every node is stored: a memory node here has an
    // all-memory way from the root.
    if (cache != nullptr && noted && !node->IsStored()) {
      ResumePlace* places = cache->places[entry];
      const uint64_t here = static_cast<uint64_t>(rest - key.data());
      if (recorded > 0 && places[recorded - 1].consumed == here) {
        places[recorded - 1] = ResumePlace{node, slot, top_slot, here};
      } else if (recorded < ResumeCache::kMaxPlaces) {
        places[recorded++] = ResumePlace{node, slot, top_slot, here};
      }
    }
    const uint64_t length = node->GetLength();
    if (remaining < length || !SameBytes(node->GetFragment(), rest, length)) break;
    if (node->IsLeaf()) {
      if (remaining == length) found = GetRecord(node);
      break;
    }
    rest += length;
    remaining -= length;
    const unsigned side = Side(ByteAt(rest, remaining, 0), node);
    if (noted && node->IsStored()) {
      noted = false;
      onward = InsertPoint{slot, top_slot, static_cast<uint64_t>(rest - key.data()) - length, true};
    }
    if (noted) {
      if (length > 0) top_slot = slot;
      slot = &Children(node)[side];
    }
    node = const_cast<Node*>(NextNode(node, side));
  }
  if (cache != nullptr) {
    cache->size[entry] = recorded;
    cache->deepest[entry] = recorded > 0 ? cache->places[entry][recorded - 1].consumed + 1 : 0;
    const uint64_t bit = uint64_t{1} << entry;
    cache->active = recorded > 0 ? cache->active | bit : cache->active & ~bit;
  }
  if (found.IsFound()) return found;
  point = noted ? InsertPoint{slot, top_slot, static_cast<uint64_t>(rest - key.data())} : onward;
  return FileRef();
}

void Trie::ForgetPlaces(std::string_view key, uint64_t consumed) {
  if (resume_ != nullptr) resume_->ForgetPlaces(key, consumed);
}

void Trie::ForgetAllPlaces() {
  if (resume_ != nullptr) resume_->ForgetAll();
}

void Trie::CheckKey(std::string_view key) {
  if (key.size() > TrieImplementation::kMaxKeyLength) ThrowKeyTooLong(key.size());
  if (key.find('\0') != std::string_view::npos) ThrowKeyWithZeroByte();
}

Metadata::File* Trie::Insert(std::string_view key, const InsertPoint& point) {
  if (point.slot == nullptr) return Insert(key, false);
  assert(key.size() <= TrieImplementation::kMaxKeyLength && key.find('\0') == key.npos);
  if (point.onward) return InsertFrom(point.slot, point.top_slot, key, point.consumed, false);
  const Node* node = *point.slot;
  const char* rest = key.data() + point.consumed;
  const uint64_t remaining = key.size() - point.consumed;
  const char* fragment = node->GetFragment();
  const uint64_t limit = std::min<uint64_t>(node->GetLength(), remaining);
  const uint64_t m =
      static_cast<uint64_t>(std::mismatch(fragment, fragment + limit, rest).first - fragment);
  return Join(point.slot, point.top_slot, key, point.consumed, m);
}

Metadata::File* Trie::Insert(std::string_view key, bool failIfExists) {
  using namespace TrieImplementation;
  CheckKey(key);
  if (root_ == nullptr) {
    ForgetAllPlaces();
    root_ = NewLeaf(arena_, {key.data(), key.size()}, {});
    ++count_;
    return MemoryRecord(root_);
  }
  return InsertFrom(&root_, &root_, key, 0, failIfExists);
}

Metadata::File* Trie::InsertFrom(Node** slot, Node** top_slot, std::string_view key,
                                 uint64_t consumed, bool failIfExists) {
  using namespace TrieImplementation;
  // `top_slot` is of the top node of the current decision byte: the nodes
  // below it down to the current node have empty fragments.
  const char* rest = key.data() + consumed;
  uint64_t remaining = key.size() - consumed;
  while (true) {
    Node* node = *slot;
    const uint64_t length = node->GetLength();
    const char* fragment = node->GetFragment();
    const uint64_t limit = std::min(length, remaining);
    const uint64_t m =
        static_cast<uint64_t>(std::mismatch(fragment, fragment + limit, rest).first - fragment);
    if (m == length && !node->IsLeaf()) {
      if (node->IsStored()) *slot = node = Rebuild(arena_, node, FragmentOf(node), {});
      if (length > 0) {
        rest += length;
        remaining -= length;
        top_slot = slot;
      }
      slot = &Children(node)[Side(ByteAt(rest, remaining, 0), node)];
      continue;
    }
    if (m == length && remaining == length) {
      if (failIfExists) return nullptr;
      if (node->IsStored()) *slot = Rebuild(arena_, node, FragmentOf(node), {});
      return MemoryRecord(*slot);
    }
    return Join(slot, top_slot, key, static_cast<uint64_t>(rest - key.data()), m);
  }
}

Metadata::File* Trie::Join(Node** slot, Node** top_slot, std::string_view key, uint64_t consumed,
                           uint64_t m) {
  using namespace TrieImplementation;
  // Every slot written below holds a node with `consumed` bytes above it.
  ForgetPlaces(key, consumed);
  const char* rest = key.data() + consumed;
  const uint64_t remaining = key.size() - consumed;
  Node* node = *slot;
  const uint64_t length = node->GetLength();
  const char* fragment = node->GetFragment();
  // The key leaves the trie here: after m bytes of this node's fragment.
  const uint8_t key_byte = ByteAt(rest, remaining, m);
  const uint8_t node_byte = ByteAt(fragment, length, m);
  const unsigned bit = HighestBit(key_byte ^ node_byte);
  const unsigned key_side = (key_byte >> bit) & 1;
  Node* leaf = NewLeaf(arena_, {rest + m, remaining - m}, {});
  Node* inner = nullptr;
  try {
    if (m > 0) {
      // Split: the shared m bytes move into a new parent.
      inner = NewInner(arena_, bit, {rest, m}, {}, nullptr, nullptr);
      LeafCache::Entry* const moved = leaves_.EntryHolding(node, key.substr(0, consumed),
                                                           {fragment, static_cast<size_t>(length)});
      Node* copy = Rebuild(arena_, node, {fragment + m, length - m}, {});
      if (moved != nullptr) moved->leaf = copy;
      Children(inner)[key_side] = leaf;
      Children(inner)[1 - key_side] = copy;
      *slot = inner;
    } else {
      inner = NewInner(arena_, bit, {}, {}, nullptr, nullptr);
      // Bit indexes fall going down one decision byte's chain: the new test
      // goes above the first chain node that tests a lower bit.
      Node** chain_slot = top_slot;
      while (*chain_slot != node && (*chain_slot)->GetBit() > bit) {
        chain_slot = &Children(*chain_slot)[Side(key_byte, *chain_slot)];
      }
      Node* chain = *chain_slot;
      if (chain == node) {
        Children(inner)[key_side] = leaf;
        Children(inner)[1 - key_side] = node;
        *chain_slot = inner;
      } else {
        // Take over the chain node's test and children, so that its
        // parent need not change.
        inner->flags = chain->flags;
        Children(inner)[0] = Children(chain)[0];
        Children(inner)[1] = Children(chain)[1];
        chain->flags = static_cast<uint8_t>(bit);
        Children(chain)[key_side] = leaf;
        Children(chain)[1 - key_side] = inner;
      }
    }
  } catch (...) {
    if (inner != nullptr) FreeNode(arena_, inner);
    FreeNode(arena_, leaf);
    throw;
  }
  ++count_;
  leaves_.Note(key, leaf);
  return MemoryRecord(leaf);
}

bool Trie::Erase(std::string_view key) {
  using namespace TrieImplementation;
  if (root_ == nullptr) return false;
  // The first walk finds the key; while every node above is in memory it also
  // keeps the slot of the leaf's parent, so that no second walk is needed.
  Node* node = root_;
  Node** slot = &root_;          // of `node`, or null below a stored node
  Node** parent_slot = nullptr;  // of the last inner node passed
  uint64_t parent_consumed = 0;  // key bytes above that node
  unsigned side = 0;
  const char* rest = key.data();
  uint64_t remaining = key.size();
  while (true) {
    const uint64_t length = node->GetLength();
    if (remaining < length || !SameBytes(node->GetFragment(), rest, length)) return false;
    const uint64_t consumed = static_cast<uint64_t>(rest - key.data());
    rest += length;
    remaining -= length;
    if (node->IsLeaf()) break;
    side = Side(ByteAt(rest, remaining, 0), node);
    parent_slot = slot;
    parent_consumed = consumed;
    slot = slot != nullptr && !node->IsStored() ? &Children(node)[side] : nullptr;
    node = const_cast<Node*>(GetChild(node, side));
  }
  if (remaining != 0) return false;
  if (node == root_) {
    ForgetAllPlaces();
    if (LeafCache::Entry* const entry = leaves_.EntryHolding(root_, key, {})) entry->leaf = nullptr;
    if (!root_->IsStored()) FreeNode(arena_, root_);
    root_ = nullptr;
    count_ = 0;
    return true;
  }
  if (parent_slot == nullptr) {
    // A stored node lies above the leaf's parent: walk again, converting it.
    parent_slot = &root_;
    rest = key.data();
    remaining = key.size();
    while (true) {
      Node* inner = *parent_slot;
      const uint64_t length = inner->GetLength();
      rest += length;
      remaining -= length;
      side = Side(ByteAt(rest, remaining, 0), inner);
      if (GetChild(inner, side)->IsLeaf()) break;
      if (inner->IsStored()) *parent_slot = inner = Rebuild(arena_, inner, FragmentOf(inner), {});
      parent_slot = &Children(inner)[side];
    }
  }
  // Only the parent's slot is written, and only the parent, the leaf and
  // the sibling (rebuilt with the parent's bytes) are freed or moved: each
  // has at least the parent's bytes above it and lies on the way of keys
  // sharing them, as every place whose slots lie in them does.
  ForgetPlaces(key, parent_consumed);
  slot = parent_slot;
  Node* parent = *slot;
  Node* leaf = const_cast<Node*>(GetChild(parent, side));
  Node* sibling = const_cast<Node*>(GetChild(parent, 1 - side));
  Node* replacement = sibling;
  if (parent->GetLength() != 0) {
    // The sibling moves: its key runs through the parent's bytes.
    LeafCache::Entry* const moved =
        leaves_.EntryHolding(sibling, key.substr(0, parent_consumed + parent->GetLength()),
                             {sibling->GetFragment(), sibling->GetLength()});
    replacement = Rebuild(arena_, sibling, FragmentOf(parent), FragmentOf(sibling));
    if (moved != nullptr) moved->leaf = replacement;
  }
  if (LeafCache::Entry* const entry = leaves_.EntryHolding(leaf, key, {})) entry->leaf = nullptr;
  if (!leaf->IsStored()) FreeNode(arena_, leaf);
  *slot = replacement;
  if (!parent->IsStored()) FreeNode(arena_, parent);
  --count_;
  return true;
}

void Trie::Release() {
  using namespace TrieImplementation;
  leaves_.Drop();
  // Rotations bring every memory inner node onto one right spine, so that
  // freeing needs neither recursion nor a stack.
  Node* node = root_ != nullptr && !root_->IsStored() ? root_ : nullptr;
  while (node != nullptr) {
    if (node->IsLeaf()) {
      FreeNode(arena_, node);
      break;
    }
    Node*& left = Children(node)[0];
    if (!left->IsStored() && !left->IsLeaf()) {
      Node* pivot = left;
      left = Children(pivot)[1];
      Children(pivot)[1] = node;
      node = pivot;
      continue;
    }
    if (!left->IsStored()) FreeNode(arena_, left);
    Node* right = Children(node)[1];
    FreeNode(arena_, node);
    node = right->IsStored() ? nullptr : right;
  }
  arena_.Clear();
  ForgetAllPlaces();
  root_ = nullptr;
  count_ = 0;
}

void Trie::Assign(const Node* root, uint64_t count) {
  Release();
  // Stored nodes are never written: every change rebuilds them in memory.
  root_ = const_cast<Node*>(root);
  count_ = count;
}

void Trie::WalkPrefix(std::string_view prefix, char separator, const Visitor& visitor) const {
  using namespace TrieImplementation;
  const Node* node = root_;
  if (node == nullptr) return;
  InlineVector<char, 1024> path;
  const char* rest = prefix.data();
  uint64_t remaining = prefix.size();
  while (node->GetLength() < remaining) {
    const uint64_t length = node->GetLength();
    if (node->IsLeaf() || !SameBytes(node->GetFragment(), rest, length)) return;
    path.Append(rest, length);
    rest += length;
    remaining -= length;
    node = GetChild(node, Side(static_cast<uint8_t>(rest[0]), node));
  }
  if (!SameBytes(node->GetFragment(), rest, remaining)) return;

  struct Entry {
    const Node* node;
    uint64_t path_size;  // of the path above the node
  };
  InlineVector<Entry, 256> stack;
  stack.Push(Entry{node, path.GetSize()});
  uint64_t skip = remaining;  // the prefix's bytes in the first node's fragment
  while (!stack.IsEmpty()) {
    const Entry entry = stack.Pop();
    const Node* current = entry.node;
    const uint64_t length = current->GetLength();
    const char* fragment = current->GetFragment();
    // Every key below continues past a further separator.
    const bool beyond_separator = separator != 0 && length > skip &&
                                  std::memchr(fragment + skip, separator, length - skip) != nullptr;
    skip = 0;
    if (beyond_separator) continue;
    path.Resize(entry.path_size);
    path.Append(fragment, length);
    if (current->IsLeaf()) {
      const FileRef record = GetRecord(current);
      if (!record.IsPlaceholder())
        visitor(std::string_view(path.GetData(), path.GetSize()), record);
    } else {
      stack.Push(Entry{GetChild(current, 1), path.GetSize()});
      stack.Push(Entry{GetChild(current, 0), path.GetSize()});
    }
  }
}

}  // namespace Vardent
