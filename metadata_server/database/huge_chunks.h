// Huge chunks of memory for the trie's arena, and helpers that map and fault
// them in ahead of a long run of insertions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Vardent {

namespace TrieImplementation {

constexpr uint64_t kHugePageSize = 2 << 20;

// An anonymous mapping of `length` bytes aligned to `alignment` (a power of
// two, at least the page size), counted in GetMappedBytes. Throws
// std::bad_alloc when the system has none.
char* MapChunk(uint64_t length, uint64_t alignment);
// A chunk of kHugePageSize bytes, so aligned and advised for huge pages.
char* MapHugeChunk();
// Advises a chunk from MapChunk or MapHugeChunk for huge pages; the kernel
// may then back it with them, now or later in the background.
void AdviseHugePages(char* chunk);
void UnmapChunk(char* chunk, uint64_t length);
// Bytes mapped by MapChunk and not unmapped yet, in this process.
uint64_t GetMappedBytes();

// Keeps a few huge chunks faulted in ahead of Take, each made by one of
// several helper threads: clearing a fresh page costs the kernel (and under
// a hypervisor, the host) far more than a run of insertions takes to fill
// it, and one helper alone falls behind the run. A helper only faults in a
// chunk of its own; no chunk is touched by two threads. Take is called by
// one thread at a time (the arena's owner).
//
// The chunks are carved from reservations of many chunks, each mapped and
// advised for huge pages once, and the helpers fault them in by touching
// them. A mapping, unmapping or advice takes the process's address-space
// lock for writing, and a populating advice holds it for reading while it
// faults: with one mapping and one such advice per chunk, the helpers
// queued on that lock behind one another (and every other thread of the
// process that mapped, the journal's reader growing its heap among them),
// and more helpers faulted no faster. A touch faults under the mapping's
// own lock, which faults elsewhere in it share, so that more threads fault
// faster.
//
// Under a hypervisor that shadows guest page tables, a thread's first touch
// of a small page another thread faulted in is still costly: a restart's
// replay took several times the processor time in small-page chunks that
// it takes in huge ones.
class HugeChunkSupply {
 public:
  HugeChunkSupply() = default;
  // Stops the helpers, waits for them and unmaps the chunks not taken.
  ~HugeChunkSupply();
  HugeChunkSupply(const HugeChunkSupply&) = delete;
  HugeChunkSupply& operator=(const HugeChunkSupply&) = delete;

  // Has helpers keep kAhead chunks ready; without threads, Take maps. With
  // `first` chunks more, the helpers make those at once, before they are
  // asked for: the next `first` Takes ask for none in their place.
  void Start(uint64_t first = 0);
  // Lets the helpers end after the chunk each is at, without waiting for
  // them; the chunks ready stay for Take, the reservation's rest is unmapped.
  void Stop();
  // A chunk of kHugePageSize bytes: a ready one, or the next one a helper
  // is at, or when no helper is at one, a chunk from MapHugeChunk. Throws
  // std::bad_alloc.
  char* Take();

 private:
  // More helpers cost more processor time per byte faulted in, while on a
  // busy machine they faulted no faster than two, which keep up with a
  // replay of creates: more would take processors from the thread they
  // serve.
  static constexpr uint64_t kHelpers = 2;
  static constexpr uint64_t kAhead = 16;
  // Chunks reserved at once when the helpers need more: 128 MiB of
  // addresses, a mapping every 64 chunks.
  static constexpr uint64_t kReservation = 64;

  void Run();
  void JoinHelpers();
  // The next chunk to fault in, reserving more when none is left; null when
  // the system has no memory. Called under mutex_.
  char* NextReserved();
  // Unmaps the reservation's rest. Called under mutex_.
  void DropReserved();

  std::mutex mutex_;
  std::condition_variable ready_cv_;   // Take waits on it
  std::condition_variable wanted_cv_;  // the helpers wait on it
  std::vector<char*> ready_;           // under mutex_: faulted in
  uint64_t wanted_ = 0;                // under mutex_: chunks no helper has begun yet
  uint64_t surplus_ = 0;               // under mutex_: Takes left that ask for none
  uint64_t in_flight_ = 0;             // under mutex_: chunks helpers are at
  char* reserved_ = nullptr;           // under mutex_: mapped, no helper has begun it yet
  uint64_t reserved_left_ = 0;         // under mutex_: chunks from reserved_ on
  bool stop_ = false;                  // under mutex_
  std::vector<std::thread> helpers_;   // the owner's
};

}  // namespace TrieImplementation

}  // namespace Vardent
