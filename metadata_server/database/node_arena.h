// The memory of one trie's memory nodes: blocks carved from chunks that
// grow to huge pages, reused by size.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "metadata_server/database/huge_chunks.h"

namespace Vardent {

namespace TrieImplementation {

// Memory for one trie's memory nodes. Small blocks are carved from chunks
// that grow to 2 MiB and are advised for huge pages, so that a lookup's path
// costs few TLB misses; freed blocks are kept on one list per size (8-byte
// steps) for reuse, and the chunks go back to the system only with Clear or
// the arena. Blocks carry no header: the caller gives the size again when it
// frees one. Not thread-safe, as the trie.
class NodeArena {
 public:
  NodeArena() = default;
  ~NodeArena() { Clear(); }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Throws std::bad_alloc when the system has no memory.
  void* Allocate(uint64_t size);
  void Free(void* block, uint64_t size);
  // Returns every chunk at once; blocks still allocated must not be used.
  void Clear();

  // While on, once the trie takes huge chunks, helper threads fault in a
  // few ahead of it (see HugeChunkSupply), so that a long run of insertions
  // does not wait for the kernel to clear each page it touches first. Given
  // the size of the changes' records to come (a journal's tail), the
  // helpers begin at once, on chunks for part of what those will need.
  void SetPrefault(bool on, uint64_t record_bytes = 0);

 private:
  static constexpr uint64_t kGranule = 8;
  // Larger blocks (long fragments) come from the ordinary heap.
  static constexpr uint64_t kMaxSmall = 512;

  void AddChunk(uint64_t wanted);

  void* free_[kMaxSmall / kGranule + 1] = {};       // size class -> first free block
  std::vector<std::pair<char*, uint64_t>> chunks_;  // mapping, length
  char* next_ = nullptr;                            // the unused end of the last chunk
  char* end_ = nullptr;
  bool prefault_ = false;
  bool supplying_ = false;  // supply_'s helpers were started and not stopped since
  // Made when first prefaulting; destroyed after Clear, unmapping what it holds.
  std::unique_ptr<HugeChunkSupply> supply_;
};

// Bytes the arenas of this process have mapped: the memory nodes' share of
// the process's memory beside the ordinary heap.
uint64_t GetArenaBytes();

}  // namespace TrieImplementation

}  // namespace Vardent
