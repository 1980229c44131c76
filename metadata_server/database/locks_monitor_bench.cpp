// Cost of a lock check and grant against a large lease table, sweeps included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/locks_monitor.h"

namespace Vardent {
namespace {

int64_t now_ns = 1'000'000'000'000;
Clock::time_point BenchNow() { return Clock::time_point(Clock::duration(now_ns)); }

// Every iteration takes a new shared lock one nanosecond after the last and
// lets it go again (its lease stays, as on a server). With a timeout of
// `live` nanoseconds that many leases are live at any time, and the sweeps
// keep the table between two and four times that.
void BM_CheckLockAndLock(benchmark::State& state) {
  const int64_t live = state.range(0);
  LocksMonitor monitor;
  monitor.SetClock(&BenchNow);
  monitor.Configure(*LoggingLib::testing::ParseElement(
      "<MetadataServer><LocksTimeout><Nanoseconds>" + std::to_string(live) +
          "</Nanoseconds></LocksTimeout></MetadataServer>",
      "MetadataServer"));
  std::vector<Metadata::File> files(4096);
  uint64_t id = 0;
  auto lock_next = [&] {
    ++now_ns;
    ++id;
    Metadata::File& file = files[id % files.size()];
    uint64_t unlock = 0;
    monitor.CheckLock(FileRef{&file, nullptr}, "/f", 0, ~id, unlock, true, false);
    monitor.Lock(file, 0, ~id, unlock);
    monitor.Unlock(file, ~id);
  };
  for (int64_t i = 0; i < 4 * live; ++i) lock_next();  // the table in its steady state
  for (auto _ : state) lock_next();
  state.counters["leases"] = static_cast<double>(monitor.LeaseCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckLockAndLock)->Arg(1'000'000);

}  // namespace
}  // namespace Vardent
