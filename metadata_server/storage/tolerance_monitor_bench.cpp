// Cost of the tolerance monitor's tick and updates with millions of marks,
// and the heap bytes a mark takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/database/garbage_heap.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/tolerance_monitor.h"

namespace Vardent {
namespace {

constexpr int64_t kSpacing = 10;  // ns between the times of consecutive marks

int64_t now_ns = 0;
Clock::time_point BenchNow() { return Clock::time_point(Clock::duration(now_ns)); }

uint64_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// `count` entries with no chunk held and K 0, so that every one is
// scheduled at priority 1; their marks are made 10 ns apart.
struct Marks {
  explicit Marks(size_t count) : entries(count, FragmentChunks(true, 4, 4, 0, 4096)) {
    monitor.SetClock(&BenchNow);
    const uint64_t before = HeapBytes();
    for (size_t i = 0; i < count; ++i) {
      now_ns = static_cast<int64_t>(i) * kSpacing;
      monitor.Update(i + 1, entries[i]);
    }
    bytes_per_mark = static_cast<double>(HeapBytes() - before) / static_cast<double>(count);
  }
  std::vector<FragmentChunks> entries;
  GarbageHeap garbage;
  ToleranceMonitor monitor{garbage};
  double bytes_per_mark = 0;
};

// One tick with 1 % of the marks ready: each tick tries the oldest ready
// mark, and the clock moves on so that one more falls due.
void BM_Process(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Marks marks(count);
  const int64_t span = static_cast<int64_t>(count) * kSpacing;
  marks.monitor.SetDelays({span * 99 / 100});  // entry 1: 99 % of the span
  now_ns = span;
  for (auto _ : state) {
    now_ns += kSpacing;
    benchmark::DoNotOptimize(marks.monitor.Process());
  }
  state.counters["marks"] = static_cast<double>(marks.monitor.Size());
  state.counters["bytes_per_mark"] = marks.bytes_per_mark;
}
BENCHMARK(BM_Process)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

// An update that moves a random mark to another priority and back.
void BM_Update(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  Marks marks(count);
  Server server(0, "s:1");
  std::mt19937_64 random(1);
  std::vector<uint32_t> picks(1 << 20);
  for (uint32_t& pick : picks) pick = static_cast<uint32_t>(random() % count);
  size_t next = 0;
  for (auto _ : state) {
    const uint32_t i = picks[next++ & (picks.size() - 1)];
    FragmentChunks& entry = marks.entries[i];
    entry.SetServer(0, entry.GetServer(0) == nullptr ? &server : nullptr);
    marks.monitor.Update(i + 1, entry);
  }
}
BENCHMARK(BM_Update)->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000);

}  // namespace
}  // namespace Vardent
