// Funnel queue throughput against a mutex-guarded deque, with 1, 4 and 8 producers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/funnel_queue.h"

namespace Vardent {
namespace {

constexpr uint64_t kMessagesPerProducer = 100000;

// The value a log call hands over: about the size of a small message head.
struct Message {
  uint64_t serial;
  uint64_t payload;
};

// The baseline: every push and every pop takes the one lock.
class MutexDeque {
 public:
  void Push(Message&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(value);
  }
  bool TryPop(Message& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Message> queue_;  // guarded by mutex_
};

bool TryPop(FunnelQueue<Message>& queue, Message& out) {
  if (queue.IsEmpty()) return false;
  out = queue.Front();
  queue.PopFront();
  return true;
}
bool TryPop(MutexDeque& queue, Message& out) { return queue.TryPop(out); }

// Each iteration: N producers push their messages while this thread pops all.
template <class Queue>
void BM_PushAndPop(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const uint64_t total = kMessagesPerProducer * static_cast<uint64_t>(producers);
  for (auto _ : state) {
    Queue queue;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&queue, &go] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (uint64_t i = 0; i < kMessagesPerProducer; ++i) queue.Push(Message{i, i});
      });
    }
    go.store(true, std::memory_order_release);
    uint64_t received = 0;
    uint64_t sum = 0;
    Message message{};
    while (received < total) {
      if (TryPop(queue, message)) {
        sum += message.payload;
        ++received;
      }
    }
    for (auto& thread : threads) thread.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

BENCHMARK_TEMPLATE(BM_PushAndPop, FunnelQueue<Message>)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PushAndPop, MutexDeque)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
