// Spin lock and values guarded by one.
#include "common/spinlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/locked.h"

namespace Vardent {
namespace {

TEST(SpinTest, ExcludesOtherThreads) {
  Spin spin;
  int counter = 0;  // guarded by spin
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        spin.Lock();
        ++counter;
        spin.Unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

// Readers see either the old or the new value, never a torn one.
TEST(LockedTest, ReadersGetWholeValues) {
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  Locked<std::string> value(first);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) value.Set(i % 2 ? first : second);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string seen = value.Get();
    EXPECT_TRUE(seen == first || seen == second);
  }
  writer.join();
}

TEST(LockedTest, DefaultAndSet) {
  Locked<std::chrono::nanoseconds, Spin> period;
  EXPECT_EQ(period.Get().count(), 0);
  period.Set(std::chrono::seconds(3));
  EXPECT_EQ(period.Get(), std::chrono::seconds(3));
}

}  // namespace
}  // namespace Vardent
