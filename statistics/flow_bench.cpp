// Cost of a flow update on the publishing thread: a refused name, and an accepted one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "statistics/flow.h"
#include "statistics/statistic_test_util.h"

namespace StatisticLib {
namespace {

// Updates between two drains of the queue; the drain is not timed.
constexpr int64_t kDrainEvery = 1 << 16;

void Configure(testing::ManualStatistic& module) {
  const std::string file =
      (std::filesystem::temp_directory_path() / "corvane-flow-bench.txt").string();
  module.LoadConfiguration(*testing::ServiceSection(testing::StatisticSection(
      file, 3600, "<Chain><Contains>Accepted</Contains><Last/></Chain>")));
  module.SetRunning(true);
}

void BM_FlowUpdateRefused(benchmark::State& state) {
  testing::ManualStatistic module;
  Configure(module);
  Flow flow("Refused");
  int64_t value = 0;
  for (auto _ : state) flow.Add(++value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowUpdateRefused);

void BM_FlowUpdateAccepted(benchmark::State& state) {
  testing::ManualStatistic module;
  Configure(module);
  Flow flow("Accepted");
  int64_t value = 0;
  int64_t queued = 0;
  // No dump is due: the pass only takes the tickets out.
  const Vardent::Clock::time_point no_dump{};
  for (auto _ : state) {
    flow.Add(++value);
    if (++queued == kDrainEvery) {
      state.PauseTiming();
      module.RunPass(no_dump);
      queued = 0;
      state.ResumeTiming();
    }
  }
  module.RunPass(no_dump);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowUpdateAccepted);

}  // namespace
}  // namespace StatisticLib
