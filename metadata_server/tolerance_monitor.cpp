// The tolerance monitor's stand-in: its delay table and a record of calls.
#include "metadata_server/tolerance_monitor.h"

#include <algorithm>

namespace Vardent {

void ToleranceMonitor::Update(uint64_t fragment, FragmentChunks& /*chunks*/) {
  updated_.push_back(fragment);
}

void ToleranceMonitor::Remove(uint64_t fragment) { removed_.push_back(fragment); }

void ToleranceMonitor::Clear() {}

int64_t ToleranceMonitor::Process() {
  processed_.fetch_add(1);
  return process_delay_.load();
}

void ToleranceMonitor::RestoreImmediately(uint64_t /*fragment*/) {}

void ToleranceMonitor::SetDelays(std::vector<int64_t> const& delays) {
  SpinLocker lock(&spin_);
  delays_[0] = delays.front() / 2;
  for (size_t p = 1; p < kPriorities; ++p) delays_[p] = delays[std::min(p - 1, delays.size() - 1)];
}

std::array<int64_t, ToleranceMonitor::kPriorities> ToleranceMonitor::GetDelays() {
  SpinLocker lock(&spin_);
  return delays_;
}

}  // namespace Vardent
