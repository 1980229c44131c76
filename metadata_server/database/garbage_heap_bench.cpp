// Cost of dropping chunks into a large garbage heap and of collecting due ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "metadata_server/database/garbage_heap.h"
#include "metadata_server/storage/server.h"

namespace Vardent {
namespace {

constexpr int64_t kHour = 3'600'000'000'000;

int64_t now_ns = 0;
Clock::time_point BenchNow() { return Clock::time_point(Clock::duration(now_ns)); }

const Server kServers[4] = {Server(0, "a:1"), Server(0, "b:1"), Server(0, "c:1"), Server(0, "d:1")};

// A heap of `count` chunks of random fragments over four servers.
void Fill(GarbageHeap& heap, int64_t count, std::mt19937_64& random) {
  heap.SetClock(&BenchNow);
  heap.SetRemoveDelay(kHour);
  for (int64_t i = 0; i < count; ++i) heap.Drop(random(), &kServers[i % 4]);
}

void BM_Drop(benchmark::State& state) {
  std::mt19937_64 random(1);
  GarbageHeap heap;
  Fill(heap, state.range(0), random);
  for (auto _ : state) heap.Drop(random(), &kServers[0]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Drop)->Arg(1'000'000);

// Every entry is due at every run: each run batches and re-times all of them.
void BM_Collect(benchmark::State& state) {
  std::mt19937_64 random(1);
  GarbageHeap heap;
  Fill(heap, state.range(0), random);
  for (auto _ : state) {
    now_ns += 2 * kHour;
    GarbageHeap::Batches batches(10);
    benchmark::DoNotOptimize(heap.Collect(batches));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Collect)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
