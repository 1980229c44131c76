// HandOff: one taker at a time, every item taken once and in order.
#include "common/hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Vardent {
namespace {

TEST(HandOffTest, TheAdderThatFindsNoTakerTakesUntilNothingIsLeft) {
  HandOff<int> list;
  EXPECT_TRUE(list.Add(1));
  EXPECT_FALSE(list.Add(2));  // taken by the first adder
  std::vector<int> taken;
  list.Take(taken);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  taken.clear();
  EXPECT_FALSE(list.Add(3));
  EXPECT_TRUE(list.More());
  list.Take(taken);
  EXPECT_EQ(taken, std::vector<int>{3});
  taken.clear();
  EXPECT_FALSE(list.More());
  // Put ahead: the caller takes them before what came after.
  EXPECT_TRUE(list.Add(6));
  EXPECT_FALSE(list.AddFront({4, 5}));
  list.Take(taken);
  EXPECT_EQ(taken, (std::vector<int>{4, 5, 6}));
  EXPECT_FALSE(list.More());
  EXPECT_FALSE(list.AddFront({}));
}

TEST(HandOffTest, ManyAddersOneTakerAtATimeEachItemOnceInEachAddersOrder) {
  constexpr int kThreads = 4;
  constexpr int kItems = 20000;
  HandOff<int> list;
  std::atomic<int> takers{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kThreads);  // only the taker writes
  // Counted between a take and the next More only: once More found nothing
  // the caller is no taker, and the next adder may be one before the
  // caller has returned.
  auto take = [&] {
    std::vector<int> taken;
    do {
      if (takers.fetch_add(1) != 0) overlapped = true;
      list.Take(taken);
      for (int item : taken) seen[item / kItems].push_back(item % kItems);
      taken.clear();
      takers.fetch_sub(1);
    } while (list.More());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        if (list.Add(t * kItems + i)) take();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

}  // namespace
}  // namespace Vardent
