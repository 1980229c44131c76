// The fragments that miss chunks, by restoration priority.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <set>
#include <vector>

#include "common/spinlock.h"

namespace Vardent {

class FragmentChunks;

// Stand-in until storage-server monitoring is built: keeps the retry delay
// table and the fragments that miss chunks, restores nothing, and counts what
// the database asks of it, for tests. A member of the database; everything
// but SetDelays runs with the database mutex held.
class ToleranceMonitor {
 public:
  static constexpr size_t kPriorities = 16;
  // What Process asks for until a test sets otherwise.
  static constexpr int64_t kDefaultProcessDelay = 1'000'000'000;

  // Starts or stops watching the fragment by how many of its chunks are
  // held; keeps `chunks` by address while it watches it.
  void Update(uint64_t fragment, FragmentChunks& chunks);
  void Remove(uint64_t fragment);
  void Clear();
  // One restoration step; returns the delay before the next.
  int64_t Process();
  void RestoreImmediately(uint64_t fragment);
  // Entry 0 is delays[0] / 2, entry p is delays[p - 1], the last given
  // value repeating; `delays` must not be empty. Any thread.
  void SetDelays(std::vector<int64_t> const& delays);
  std::array<int64_t, kPriorities> GetDelays();

  // What the stand-in recorded.
  std::set<uint64_t> GetWatched() const;
  uint64_t GetUpdateCount() const { return updates_; }
  std::vector<uint64_t> const& GetRestored() const { return restored_; }
  uint64_t GetProcessCount() const { return processed_.load(); }
  void SetProcessDelay(int64_t delay) { process_delay_.store(delay); }

 private:
  Spin spin_;
  std::array<int64_t, kPriorities> delays_{};  // guarded by spin_
  // Fragments with chunks missing; hashed, as a restore adds millions at once.
  std::unordered_map<uint64_t, FragmentChunks*> watched_;
  uint64_t updates_ = 0;
  std::vector<uint64_t> restored_;  // RestoreImmediately's fragments, in order
  // Read by tests while the database's task runs.
  std::atomic<uint64_t> processed_{0};
  std::atomic<int64_t> process_delay_{kDefaultProcessDelay};
};

}  // namespace Vardent
