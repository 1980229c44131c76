// Condition waits against monotonic deadlines, notification and failures.
#include "common/condition.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error_values_test_util.h"
#include "common/lockable.h"
#include "common/wait_test_util.h"

namespace Vardent {
namespace {

using std::chrono::milliseconds;

TEST(ConditionTest, NoDeadlineWaitsUntilNotified) {
  Lockable<Condition, Mutex> lockable;
  bool ready = false;  // guarded by lockable's mutex
  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(5));
    MutexLocker locker(&lockable);
    ready = true;
    lockable.NotifyOne();
  });
  {
    MutexLocker locker(&lockable);
    while (!ready) EXPECT_TRUE(lockable.Wait(locker, Clock::time_point::max()));
  }
  notifier.join();
}

TEST(ConditionTest, PastDeadlinesReturnFalseAtOnce) {
  Condition condition;
  Mutex mutex;
  MutexLocker locker(&mutex);
  const Clock::time_point deadlines[] = {
      Clock::now() - milliseconds(1),
      Clock::time_point(),
      Clock::time_point::min(),
      Clock::time_point(Clock::duration(-1'500'000'001)),
  };
  for (const auto& deadline : deadlines) {
    SCOPED_TRACE(deadline.time_since_epoch().count());
    const auto start = Clock::now();
    EXPECT_FALSE(condition.Wait(locker, deadline));
    EXPECT_LT(Clock::now() - start, testing::kWaitBound);
  }
}

TEST(ConditionTest, ShortDeadlineExpires) {
  Condition condition;
  Mutex mutex;
  MutexLocker locker(&mutex);
  const auto deadline = Clock::now() + milliseconds(5);
  // Spurious wake-ups may return true early; the deadline must pass in the end.
  while (condition.Wait(locker, deadline)) {
  }
  EXPECT_GE(Clock::now(), deadline);
}

TEST(ConditionTest, NotifyAllWakesEveryWaiter) {
  Lockable<Condition, Mutex> lockable;
  bool go = false;  // guarded by lockable's mutex
  int waiting = 0;  // guarded by lockable's mutex
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&] {
      MutexLocker locker(&lockable);
      ++waiting;
      lockable.NotifyAll();
      while (!go) lockable.Wait(locker);
    });
  }
  {
    MutexLocker locker(&lockable);
    while (waiting < 3) lockable.Wait(locker);
    go = true;
    lockable.NotifyAll();
  }
  for (auto& waiter : waiters) waiter.join();
}

// A wake-up the C library loses must not hold a waiter for good: every wait
// comes back unnotified and re-tests what it waits for. Here nothing
// notifies until a rescue after kWaitBound, which only a wait that sleeps on
// would meet.
TEST(ConditionTest, EveryWaitComesBackUnnotified) {
  enum Kind { kUntimed, kFarDeadline, kStandard };
  for (const Kind kind : {kUntimed, kFarDeadline, kStandard}) {
    SCOPED_TRACE(kind);
    Lockable<Condition, Mutex> lockable;
    std::condition_variable standard;
    std::mutex standard_mutex;
    bool ready = false;  // guarded by standard_mutex; set without a notify
    std::promise<void> back;
    std::thread rescue([&, back_future = back.get_future()] {
      if (back_future.wait_for(testing::kWaitBound) == std::future_status::ready) return;
      MutexLocker locker(&lockable);
      lockable.NotifyAll();
      std::lock_guard lock(standard_mutex);
      ready = true;
      standard.notify_all();
    });
    const auto start = Clock::now();
    if (kind == kStandard) {
      // Set once the waiter most likely sleeps; earlier only makes it easy.
      std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        std::lock_guard lock(standard_mutex);
        ready = true;
      });
      {
        std::unique_lock lock(standard_mutex);
        WaitUntil(standard, lock, [&] { return ready; });
      }
      setter.join();
    } else {
      MutexLocker locker(&lockable);
      if (kind == kUntimed) {
        lockable.Wait(locker);
      } else {
        EXPECT_TRUE(lockable.Wait(locker, Clock::now() + std::chrono::hours(1)));
      }
    }
    EXPECT_LT(Clock::now() - start, testing::kWaitBound);
    back.set_value();
    rescue.join();
  }
}

// Waiting with a recursive mutex the caller does not hold is refused (EPERM);
// the cause is built as for a failed system call.
TEST(ConditionTest, WaitWithoutHeldMutexThrows) {
  SKIP_UNDER_TSAN();
  Condition condition;
  Mutex mutex(Mutex::kRecursive);
  MutexLocker locker(&mutex);
  mutex.Unlock();
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    try {
      if (timed) {
        condition.Wait(locker, Clock::now() + milliseconds(100));
      } else {
        condition.Wait(locker);
      }
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), kConditionErrorCode);
      EXPECT_STREQ(error.GetFile().Get(), "common/condition");
      EXPECT_STREQ(error.GetFunction().Get(), "Wait");
      EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
      const auto causes = testing::ErrorValues(error);
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(causes[0].GetCode(), static_cast<uint32_t>(EPERM));
      EXPECT_STREQ(causes[0].GetFile().Get(), "common/exception");
      EXPECT_EQ(causes[0].GetLine(), 450u);
      EXPECT_STREQ(causes[0].GetFunction().Get(), "ThrowApiFail");
    }
  }
  mutex.Lock();
}

}  // namespace
}  // namespace Vardent
