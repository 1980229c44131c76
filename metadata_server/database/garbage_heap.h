// The chunks that no fragment needs, waiting to be deleted on their servers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

namespace Vardent {

class Server;

// One entry per (chunk id, server) pair. Each carries the time point its due
// time counts from: the drop time plus a jitter, later the time of its last
// delete request plus a fresh jitter. An entry is due once `delay` has passed
// since that time. Entries leave only when the chunk is taken back, the
// server no longer holds it, the server goes away or the heap is cleared; a
// delete request does not remove one. Nothing here is persisted.
//
// The entries lie in one open-addressing table hashed by fragment id, so
// that the entries of a fragment are found with one probe sequence and a
// large heap is collected by one sequential pass. The heap's order, which
// ForEach, TakeChunk and TakeForFragment follow, is by chunk id, then by
// server address in memory.
//
// Log context "GarbageCollector"; statistic "GarbageHeap" follows the number
// of entries.
class GarbageHeap : public LoggingLib::LoggingClass {
 public:
  // Delete requests per server, built by Collect.
  using Batches = std::unordered_map<Server const*, std::vector<uint64_t>>;
  // One chunk holder per chunk index, for TakeForFragment.
  using Holders = std::array<Server const*, 16>;

  static constexpr int64_t kMinimumWait = 1'000'000'000;  // Collect never asks for less

  GarbageHeap();
  GarbageHeap(GarbageHeap const&) = delete;
  GarbageHeap& operator=(GarbageHeap const&) = delete;

  // Everything but SetRemoveDelay runs with the database mutex held.

  // Adds the pair unless it is present; a present pair keeps its time.
  void Drop(uint64_t chunk, Server const* server);
  void Erase(uint64_t chunk, Server const* server);
  bool Contains(uint64_t chunk, Server const* server) const;
  // Removes the first entry of the chunk and returns its server; null when
  // there is none.
  Server const* TakeChunk(uint64_t chunk);
  // Moves up to `wanted` chunks of the fragment, at most one per chunk index
  // and in index order, into `out` (slots without a chunk are left alone) and
  // removes their entries. False when wanted is 0 or the fragment has no
  // entry.
  bool TakeForFragment(uint64_t fragment, uint8_t wanted, Holders& out);
  std::set<Server const*> ServersOfFragment(uint64_t fragment) const;
  // Calls fn(chunk, server) for every entry in order; fn may erase the entry
  // it is given, and no other.
  void ForEach(std::function<void(uint64_t, Server const*)> const& fn);
  void ForgetServer(Server const* server);
  void Clear();

  // Appends every due chunk to its server's batch and re-times its entry.
  // Returns how long to wait before the next run: the time until the next
  // entry falls due, at least kMinimumWait, at most the delay (the delay
  // when the heap is empty). An Error inside is logged and ends the run with
  // what it gathered and the wait found so far.
  int64_t Collect(Batches& batches);

  // The garbage remove delay, applied at the next Collect. Any thread.
  void SetRemoveDelay(int64_t delay);

  size_t Size() const { return size_; }
  // Seam for tests: the clock of drop and due times.
  void SetClock(ClockFunction clock) { clock_ = clock; }

 private:
  // A slot of the table; a null server marks an empty one.
  struct Entry {
    uint64_t chunk;
    Server const* server;
    int64_t time;  // the due time counts from here
  };
  struct Key {
    uint64_t chunk;
    Server const* server;
    bool operator<(Key const& other) const {
      if (chunk != other.chunk) return chunk < other.chunk;
      return std::less<Server const*>()(server, other.server);
    }
  };
  // Park and Miller's minimal standard engine, seeded with 1.
  using Engine = std::linear_congruential_engine<uint_fast32_t, 16807, 0, 2147483647>;

  static constexpr size_t kMinCapacity = 16;  // a power of two
  static constexpr size_t kNotFound = ~size_t{0};

  int64_t Now() const { return clock_().time_since_epoch().count(); }
  // Under mutex_.
  int64_t Jitter() { return jitter_(engine_); }
  void UpdateStatistic() { statistic_->Set(static_cast<int64_t>(size_)); }
  int64_t CollectDue(Batches& batches, int64_t& wait);

  // The table: linear probing from the fragment's home slot, at most half
  // full, so a fragment's entries lie between its home and the next empty slot.
  size_t HomeOfFragment(uint64_t fragment) const;
  size_t Next(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  // Calls fn(slot) for every entry of the fragment; fn changes nothing.
  template <class Fn>
  void ForFragment(uint64_t fragment, Fn&& fn) const;
  size_t Find(uint64_t chunk, Server const* server) const;
  void Insert(Entry const& entry);
  // Empties the slot and moves later entries of its probe run back into the gap.
  void RemoveAt(size_t slot);
  void Remove(uint64_t chunk, Server const* server);
  void Rehash(size_t capacity);
  void ShrinkIfSparse();

  std::vector<Entry> slots_ = std::vector<Entry>(kMinCapacity, Entry{0, nullptr, 0});
  size_t size_ = 0;
  unsigned shift_ = 60;  // 64 - log2(capacity)
  std::shared_ptr<StatisticLib::Flow> statistic_;
  Mutex mutex_;
  // Guarded by mutex_. Until configured, nothing falls due.
  int64_t delay_ = std::numeric_limits<int64_t>::max();
  Engine engine_{1};
  std::uniform_int_distribution<int64_t> jitter_{0, std::numeric_limits<int64_t>::max()};
  ClockFunction clock_ = &Clock::now;
};

}  // namespace Vardent
