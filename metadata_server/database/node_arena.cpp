// Carving, reuse and return of the trie's node memory.
#include "metadata_server/database/node_arena.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "common/assertion.h"

namespace Vardent {

namespace TrieImplementation {

namespace {

constexpr char kSourceFile[] = "metadata_server/trie";
// Chunks start small, for the many small tries, and double up to one huge page.
constexpr uint64_t kFirstChunkSize = 64 << 10;

}  // namespace

void* NodeArena::Allocate(uint64_t size) {
  if (size > kMaxSmall) return ::operator new(size);
  const uint64_t size_class = (size + kGranule - 1) / kGranule;
  void*& head = free_[size_class];
  const uint64_t rounded = size_class * kGranule;
  if (head != nullptr) {
    void* block = head;
    ASAN_UNPOISON_MEMORY_REGION(block, rounded);
    std::memcpy(&head, block, sizeof head);
    return block;
  }
  if (static_cast<uint64_t>(end_ - next_) < rounded) AddChunk(rounded);
  void* block = next_;
  next_ += rounded;
  ASAN_UNPOISON_MEMORY_REGION(block, rounded);
  return block;
}

void NodeArena::Free(void* block, uint64_t size) {
  if (size > kMaxSmall) {
    ::operator delete(block);
    return;
  }
  const uint64_t size_class = (size + kGranule - 1) / kGranule;
  void*& head = free_[size_class];
  std::memcpy(block, &head, sizeof head);
  head = block;
  // The sanitizer build still catches a use of a freed node.
  ASAN_POISON_MEMORY_REGION(block, size_class * kGranule);
}

void NodeArena::AddChunk(uint64_t wanted) {
  // The rest of the current chunk is left unused: at most kMaxSmall bytes.
  const uint64_t length =
      chunks_.empty() ? kFirstChunkSize : std::min(2 * chunks_.back().second, kHugePageSize);
  VARDENT_ASSERT(wanted <= length, kSourceFile, 249, "NodeArena::AddChunk");
  chunks_.reserve(chunks_.size() + 1);
  char* chunk = nullptr;
  if (length < kHugePageSize) {
    chunk = MapChunk(length, 4096);
  } else {
    if (prefault_ && !supplying_) {
      if (!supply_) supply_ = std::make_unique<HugeChunkSupply>();
      supply_->Start();
      supplying_ = true;
    }
    // Chunks made ahead are used even after prefaulting ends.
    chunk = supply_ ? supply_->Take() : MapHugeChunk();
  }
  ASAN_POISON_MEMORY_REGION(chunk, length);
  chunks_.emplace_back(chunk, length);
  next_ = chunk;
  end_ = chunk + length;
}

void NodeArena::SetPrefault(bool on, uint64_t record_bytes) {
  prefault_ = on;
  // Faulting in fresh memory is the slow part of a long replay (under a
  // hypervisor the host backs each page first): the helpers begin while
  // the snapshot loads. A journaled create of ~90 bytes takes about as
  // many bytes of nodes, most other changes far less: chunks for half the
  // records' size are made at once, so that a tail of other changes leaves
  // few unused. A short tail waits for the trie's first huge chunk.
  const uint64_t first = record_bytes / 2 / kHugePageSize;
  if (on && first > 0 && !supplying_) {
    if (!supply_) supply_ = std::make_unique<HugeChunkSupply>();
    supply_->Start(first);
    supplying_ = true;
  }
  if (on || !supplying_) return;
  supply_->Stop();
  supplying_ = false;
}

void NodeArena::Clear() {
  for (const auto& [chunk, length] : chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(chunk, length);
    UnmapChunk(chunk, length);
  }
  chunks_.clear();
  std::fill(std::begin(free_), std::end(free_), nullptr);
  next_ = end_ = nullptr;
}

uint64_t GetArenaBytes() { return GetMappedBytes(); }

}  // namespace TrieImplementation

}  // namespace Vardent
