// Cost and memory of registering fragments, as a snapshot restore does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "metadata_server/database/database.h"

namespace Vardent {
namespace {

uint64_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// `count` new fragment ids, one run each; reports the time per fragment and
// the heap bytes per fragment-index entry (the tolerance monitor's share,
// which watches every new fragment until its chunks are reported, apart).
void BM_MakeFragment(benchmark::State& state) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto database = std::make_unique<Database>();
    const uint64_t before = HeapBytes();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t id = 1; id <= count; ++id) database->MakeFragment(id * 7919, true, 6, 4, 6, 4096);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t with_watch = HeapBytes();
    database->GetToleranceMonitor().Clear();
    const uint64_t index_only = HeapBytes();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    state.counters["ns_per_fragment"] =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
    state.counters["index_bytes_per_entry"] =
        static_cast<double>(index_only - before) / static_cast<double>(count);
    state.counters["watch_bytes_per_entry"] =
        static_cast<double>(with_watch - index_only) / static_cast<double>(count);
  }
}
BENCHMARK(BM_MakeFragment)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
