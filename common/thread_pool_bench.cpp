// Cost of posting and running tasks, from outside the pool and from its
// workers, and of scheduling delayed tasks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/thread.h"

namespace Vardent {
namespace {

constexpr int64_t kTasksPerRound = 1000;
constexpr int64_t kChainLength = 10000;

// Shared by the benchmark's threads; made and stopped by thread 0 outside
// the timed loop.
std::unique_ptr<AsyncExecutor> pool;

void StartPool(const benchmark::State& state, uint64_t threads) {
  if (state.thread_index() != 0) return;
  pool = std::make_unique<AsyncExecutor>(threads);
  pool->Start();
}

void StopPool(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  pool->Stop();
  pool.reset();
}

void WaitUntil(const std::atomic<int64_t>& counter, int64_t value) {
  while (counter.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

// Each producer posts rounds of tasks and waits until its own have run.
void BM_ExternalPostAndRun(benchmark::State& state) {
  StartPool(state, static_cast<uint64_t>(state.range(0)));
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kTasksPerRound; ++i) {
      pool->Post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    }
    posted += kTasksPerRound;
    WaitUntil(ran, posted);
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerRound);
  StopPool(state);
}
BENCHMARK(BM_ExternalPostAndRun)->ArgName("workers")->Arg(1)->Arg(4)->Threads(1)->UseRealTime();
BENCHMARK(BM_ExternalPostAndRun)->ArgName("workers")->Arg(4)->Threads(8)->UseRealTime();

// The producer's own cost of an external post, without waiting for the run.
void BM_ExternalPost(benchmark::State& state) {
  StartPool(state, 1);
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    pool->Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  }
  state.SetItemsProcessed(state.iterations());
  WaitUntil(ran, state.iterations());
  StopPool(state);
}
BENCHMARK(BM_ExternalPost)->Threads(1)->Threads(8)->UseRealTime();

// A post that no worker competes with: the pool runs the tasks only after
// the timed loop.
void BM_ExternalPostUncontended(benchmark::State& state) {
  AsyncExecutor idle_pool;
  int64_t ran = 0;
  for (auto _ : state) {
    idle_pool.Post([&ran] { ++ran; });
  }
  state.SetItemsProcessed(state.iterations());
  idle_pool.Start();
  idle_pool.Stop();
}
BENCHMARK(BM_ExternalPostUncontended);

// A chain in which every task posts its follow-up from the worker, which
// takes the continuation slot except once per capped chain. Timed from the
// first task to the last, so the benchmark thread's hand-off is left out.
struct Chain {
  std::atomic<int64_t> left{0};
  Clock::time_point start;
  std::atomic<int64_t> elapsed{-1};

  void Step() {
    const int64_t remaining = left.load(std::memory_order_relaxed);
    if (remaining == kChainLength) start = Clock::now();
    if (remaining > 1) {
      left.store(remaining - 1, std::memory_order_relaxed);
      pool->Post([this] { Step(); });
    } else {
      elapsed.store((Clock::now() - start).count(), std::memory_order_release);
    }
  }
};

void BM_ContinuationPostAndRun(benchmark::State& state) {
  StartPool(state, static_cast<uint64_t>(state.range(0)));
  Chain chain;
  for (auto _ : state) {
    chain.left.store(kChainLength, std::memory_order_relaxed);
    chain.elapsed.store(-1, std::memory_order_relaxed);
    pool->Post([&chain] { chain.Step(); });
    int64_t elapsed;
    while ((elapsed = chain.elapsed.load(std::memory_order_acquire)) < 0) {
      std::this_thread::yield();
    }
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
  StopPool(state);
}
BENCHMARK(BM_ContinuationPostAndRun)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(8)
    ->Threads(1)
    ->UseManualTime();
BENCHMARK(BM_ContinuationPostAndRun)->ArgName("workers")->Arg(8)->Threads(8)->UseManualTime();

// Delayed tasks are scheduled into a heap of at most kHeapLimit entries, as
// a service keeps a bounded number of periodic tasks; the pool is replaced,
// untimed, whenever the heap is full.
constexpr int64_t kHeapLimit = 4096;
constexpr int kKeptMemory = 32 << 20;

template <class Schedule>
void RunScheduling(benchmark::State& state, Schedule schedule) {
  // Keep freed heap memory in the process, so that each new pool's heap
  // does not pay for fresh pages: that would measure the kernel, not us.
  mallopt(M_MMAP_THRESHOLD, kKeptMemory);
  mallopt(M_TRIM_THRESHOLD, kKeptMemory);
  auto delayed_pool = std::make_unique<AsyncExecutor>();
  delayed_pool->Start();
  int64_t scheduled = 0;
  for (auto _ : state) {
    if (scheduled == kHeapLimit) {
      state.PauseTiming();
      delayed_pool->Stop();
      delayed_pool = std::make_unique<AsyncExecutor>();
      delayed_pool->Start();
      scheduled = 0;
      state.ResumeTiming();
    }
    schedule(*delayed_pool, scheduled++);
  }
  state.SetItemsProcessed(state.iterations());
  delayed_pool->Stop();
}

// Deadlines that are never the earliest: a heap push, no wake-up.
void BM_PostAfterLater(benchmark::State& state) {
  RunScheduling(state, [](AsyncExecutor& target, int64_t) {
    target.PostAfter(std::chrono::hours(1), [] {});
  });
}
BENCHMARK(BM_PostAfterLater);

// Every deadline is the new earliest: a heap push to the top and a wake-up
// of the timer thread.
void BM_PostAtEarliest(benchmark::State& state) {
  const Clock::time_point last = Clock::now() + std::chrono::hours(1);
  RunScheduling(state, [last](AsyncExecutor& target, int64_t scheduled) {
    target.PostAt(last - std::chrono::nanoseconds(scheduled), [] {});
  });
}
BENCHMARK(BM_PostAtEarliest);

}  // namespace
}  // namespace Vardent
