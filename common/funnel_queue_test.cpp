// Funnel queue: single-consumer semantics and many producers against one consumer.
#include "common/funnel_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Vardent {
namespace {

TEST(FunnelQueueTest, PushAndPopReportHeadAndFollowers) {
  FunnelQueue<int> queue;
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_FALSE(queue.PopFront());
  EXPECT_EQ(queue.GetCount(), 0u);

  EXPECT_TRUE(queue.Push(1));
  EXPECT_FALSE(queue.Push(2));
  EXPECT_FALSE(queue.Push(3));
  EXPECT_EQ(queue.GetCount(), 3u);

  EXPECT_EQ(queue.Front(), 1);
  EXPECT_TRUE(queue.PopFront());
  EXPECT_EQ(queue.Front(), 2);
  EXPECT_TRUE(queue.PopFront());
  EXPECT_EQ(queue.GetCount(), 1u);
  EXPECT_EQ(queue.Front(), 3);
  EXPECT_FALSE(queue.PopFront());  // it was the newest
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetCount(), 0u);

  // Emptied queue behaves as new.
  EXPECT_TRUE(queue.Push(4));
  EXPECT_EQ(queue.Front(), 4);
  EXPECT_FALSE(queue.PopFront());
}

TEST(FunnelQueueTest, FrontCanBeMovedOutAndLeftoversAreDestroyed) {
  auto alive = std::make_shared<int>(0);
  std::shared_ptr<int> taken;
  {
    FunnelQueue<std::shared_ptr<int>> queue;
    for (int i = 0; i < 3; ++i) queue.Push(std::shared_ptr<int>(alive));
    taken = std::move(queue.Front());
    EXPECT_TRUE(queue.PopFront());
    EXPECT_EQ(alive.use_count(), 4);  // the moved-out value survives its entry
    EXPECT_TRUE(queue.PopFront());
    EXPECT_EQ(alive.use_count(), 3);  // a popped value dies with its entry
  }
  EXPECT_EQ(alive.use_count(), 2);  // the last queued value died with the queue
}

// A push racing the removal of the only entry: whichever wins, the pushed
// value ends up as the only entry (head and tail), and Push reports an empty
// queue exactly when PopFront reported removing the newest entry.
TEST(FunnelQueueTest, PushRacingRemovalOfTheOnlyEntryBecomesTheOnlyEntry) {
  constexpr int kRounds = 5000;
  constexpr int kStop = -1;
  constexpr int kSweep = 64;
  FunnelQueue<int> queue;
  std::atomic<int> round{0};
  std::atomic<int> pushed_into_empty{-1};  // per round: 1 when Push returned true
  std::thread producer([&] {
    for (int r = 1; r <= kRounds; ++r) {
      int now;
      while ((now = round.load(std::memory_order_acquire)) != r) {
        if (now == kStop) return;
      }
      pushed_into_empty.store(queue.Push(2 * r + 1) ? 1 : 0, std::memory_order_release);
    }
  });

  for (int r = 1; r <= kRounds; ++r) {
    queue.Push(2 * r);
    round.store(r, std::memory_order_release);
    // A varying head start sweeps the producer's push across every step of
    // the removal.
    [[maybe_unused]] volatile int sink = 0;
    for (int spin = r % kSweep; spin > 0; --spin) sink = spin;
    const int front = queue.Front();
    const bool followed = queue.PopFront();
    int into_empty;
    while ((into_empty = pushed_into_empty.exchange(-1, std::memory_order_acq_rel)) < 0) {
    }
    const bool only_entry = !queue.IsEmpty() && queue.GetCount() == 1 &&
                            queue.Front() == 2 * r + 1 && !queue.PopFront() && queue.IsEmpty();
    if (front != 2 * r || followed == (into_empty == 1) || !only_entry) {
      ADD_FAILURE() << "round " << r << ": front " << front << ", PopFront " << followed
                    << ", Push into empty " << into_empty << ", pushed entry alone " << only_entry;
      round.store(kStop, std::memory_order_release);
      break;
    }
  }
  producer.join();
}

// Every value is delivered once, and each producer's values in its order,
// while the consumer races the producers (including on a queue that keeps
// emptying, the head-handover case).
TEST(FunnelQueueTest, ManyProducersOneConsumerKeepPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr uint32_t kPerProducer = 20000;
  struct Item {
    int producer;
    uint32_t serial;
  };
  FunnelQueue<Item> queue;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, &go, p] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (uint32_t i = 0; i < kPerProducer; ++i) queue.Push(Item{p, i});
    });
  }

  std::vector<uint32_t> next(kProducers, 0);
  uint64_t received = 0;
  uint64_t out_of_order = 0;
  go.store(true, std::memory_order_release);
  while (received < uint64_t{kProducers} * kPerProducer) {
    if (queue.IsEmpty()) continue;
    const Item item = queue.Front();
    queue.PopFront();
    ++received;
    if (item.producer < 0 || item.producer >= kProducers || item.serial != next[item.producer]) {
      ++out_of_order;
      continue;
    }
    ++next[item.producer];
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetCount(), 0u);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

}  // namespace
}  // namespace Vardent
