// Cost of uncontended and contended locking, guarded reads and clock reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "common/clock.h"
#include "common/locked.h"
#include "common/mutex.h"
#include "common/rwmutex.h"
#include "common/spinlock.h"

namespace Vardent {
namespace {

// Times one lock-and-unlock pair, guarded read or clock read per loop pass. Google Benchmark runs
// the function once in each thread, so the objects under test are static: the threads share one
// lock or value. With Threads(1) the lock is uncontended, with Threads(4) the threads compete for
// it.
void BM_SpinLockUnlock(benchmark::State& state) {
  static Spin spin;
  static int64_t counter = 0;  // guarded by spin
  for (auto _ : state) {
    spin.Lock();
    benchmark::DoNotOptimize(++counter);
    spin.Unlock();
  }
}
BENCHMARK(BM_SpinLockUnlock)->Threads(1)->Threads(4);

void BM_MutexLocker(benchmark::State& state) {
  static Mutex mutex;
  static int64_t counter = 0;  // guarded by mutex
  for (auto _ : state) {
    // Built and destroyed in each pass, so the measured cost is a full lock and unlock; the
    // increment runs while it is held.
    MutexLocker locker(&mutex);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_MutexLocker)->Threads(1)->Threads(4);

void BM_RWMutexRead(benchmark::State& state) {
  static RWMutex lock;
  for (auto _ : state) {
    lock.LockForReading();
    lock.UnlockAfterReading();
  }
}
BENCHMARK(BM_RWMutexRead)->Threads(1)->Threads(4);

void BM_LockedDurationGet(benchmark::State& state) {
  static Locked<std::chrono::nanoseconds> period(std::chrono::seconds(1));
  for (auto _ : state) benchmark::DoNotOptimize(period.Get());
}
BENCHMARK(BM_LockedDurationGet)->Threads(1)->Threads(4);

void BM_ClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}
BENCHMARK(BM_ClockNow);

}  // namespace
}  // namespace Vardent
