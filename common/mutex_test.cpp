// Mutex and Locker: exclusion, recursion, failures and null lockers.
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/error_values_test_util.h"

namespace Vardent {
namespace {

// Checks the mutex and the lockers by their visible effects: a counter total, what a second thread
// can take, and call counts. Helper threads are joined before their results are read, so plain
// locals can carry those results. The Locker tests replace the real mutex with a counting lock
// that can be made to throw, which shows whether each successful Lock is paired with one Unlock.
TEST(MutexTest, ExcludesOtherThreads) {
  Mutex mutex;
  int counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLocker locker(&mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(MutexTest, TryLockTakesOnlyAFreeMutex) {
  Mutex mutex;
  ASSERT_TRUE(mutex.TryLock());
  // Starts as the opposite of the expected result, so the check below passes only if the thread
  // stored false.
  bool taken = true;
  std::thread([&] {
    taken = mutex.TryLock();
    // A thread that does get the mutex gives it back itself, leaving it free for the steps that
    // follow.
    if (taken) mutex.Unlock();
  }).join();
  EXPECT_FALSE(taken);
  mutex.Unlock();
  std::thread([&] {
    taken = mutex.TryLock();
    if (taken) mutex.Unlock();
  }).join();
  EXPECT_TRUE(taken);
}

// The owner locks twice and the two lockers unlock twice, inner first. With kNormal the second
// Lock would block on its own thread.
TEST(MutexTest, RecursiveMutexRelocksByOwner) {
  Mutex mutex(Mutex::kRecursive);
  MutexLocker outer(&mutex);
  MutexLocker inner(&mutex);
  EXPECT_EQ(inner.Get(), &mutex);
}

// A recursive mutex checks its owner, so a stranger's unlock is refused.
TEST(MutexTest, UnlockByStrangerThrowsWithCause) {
  SKIP_UNDER_TSAN();
  Mutex mutex(Mutex::kRecursive);
  mutex.Lock();
  std::thread([&] {
    // Caught inside the thread, because an exception leaving a thread's function ends the process.
    try {
      mutex.Unlock();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), kMutexErrorCode);
      EXPECT_STREQ(error.GetFile().Get(), "common/mutex");
      EXPECT_STREQ(error.GetFunction().Get(), "Unlock");
      EXPECT_STREQ(error.GetMessage().Get(), "Unlock mutex error: %1%.");
      const auto causes = testing::ErrorValues(error);
      // Stops the lambda when the count differs, so causes[0] below is never read from an empty
      // vector.
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(causes[0].GetCode(), static_cast<uint32_t>(EPERM));
      EXPECT_STREQ(causes[0].GetFile().Get(), "common/mutex");
      EXPECT_STREQ(causes[0].GetFunction().Get(), "Unlock");
      EXPECT_EQ(causes[0].GetLine(), error.GetLine());
      EXPECT_NE(causes[0].GetMessage().Get(), nullptr);
    }
  }).join();
  // The refused unlock left this thread as owner, so its own unlock still succeeds.
  mutex.Unlock();
}

// Counts calls; Lock throws while `fail` is set.
struct CountingLock {
  void Lock() {
    // Counted before the throw, so a failed attempt shows as one lock and no unlock.
    ++locks;
    if (fail) throw 1;
  }
  void Unlock() { ++unlocks; }
  int locks = 0;
  int unlocks = 0;
  bool fail = false;
};
using CountingLocker = Locker<void, CountingLock, &CountingLock::Lock, &CountingLock::Unlock>;

TEST(LockerTest, NullHoldsNothing) {
  CountingLocker locker(nullptr);
  EXPECT_EQ(locker.Get(), nullptr);
}

TEST(LockerTest, UnlocksOnceAtScopeEnd) {
  CountingLock lock;
  {
    CountingLocker locker(&lock);
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 0);
  }
  EXPECT_EQ(lock.unlocks, 1);
}

TEST(LockerTest, FailedLockIsNotUnlocked) {
  CountingLock lock;
  lock.fail = true;
  // The constructor throws, so no locker object exists and its destructor never runs.
  EXPECT_THROW(CountingLocker locker(&lock), int);
  EXPECT_EQ(lock.locks, 1);
  EXPECT_EQ(lock.unlocks, 0);
}

}  // namespace
}  // namespace Vardent
