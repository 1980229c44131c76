// The tolerance monitor's stand-in: its delay table and a record of calls.
#include "metadata_server/tolerance_monitor.h"

#include <algorithm>

#include "metadata_server/fragment_chunks.h"

namespace Vardent {

// Keeps a map of the fragments that hold fewer chunks than wanted: Update adds or drops an entry
// by comparing the two counts, so repeated calls are harmless. Process and RestoreImmediately only
// record that they were called. The delay table alone is under the spinlock.
void ToleranceMonitor::Update(uint64_t fragment, FragmentChunks& chunks) {
  ++updates_;
  if (chunks.CountServers() < chunks.wanted) {
    watched_[fragment] = &chunks;
  } else {
    watched_.erase(fragment);
  }
}

void ToleranceMonitor::Remove(uint64_t fragment) { watched_.erase(fragment); }

void ToleranceMonitor::Clear() { watched_.clear(); }

std::set<uint64_t> ToleranceMonitor::GetWatched() const {
  std::set<uint64_t> fragments;
  for (auto const& [fragment, chunks] : watched_) fragments.insert(fragment);
  return fragments;
}

int64_t ToleranceMonitor::Process() {
  processed_.fetch_add(1);
  return process_delay_.load();
}

void ToleranceMonitor::RestoreImmediately(uint64_t fragment) { restored_.push_back(fragment); }

void ToleranceMonitor::SetDelays(std::vector<int64_t> const& delays) {
  SpinLocker lock(&spin_);
  delays_[0] = delays.front() / 2;
  // The min holds the index at the last given value: {10, 20, 30} gives 5, 10, 20, 30, then 30 up
  // to the end.
  for (size_t p = 1; p < kPriorities; ++p) delays_[p] = delays[std::min(p - 1, delays.size() - 1)];
}

std::array<int64_t, ToleranceMonitor::kPriorities> ToleranceMonitor::GetDelays() {
  SpinLocker lock(&spin_);
  return delays_;
}

}  // namespace Vardent
