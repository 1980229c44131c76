// Job guards and waiting for their holders.
#include "common/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Vardent {
namespace {

class TestJob : public Job {
 public:
  TestJob() : Job(nullptr) {}
};

TEST(JobTrackerTest, WaitAllWithoutJobsReturnsAtOnce) {
  JobTracker tracker;
  tracker.WaitAll();
  tracker.GetGuard();  // handed out and already dropped
  tracker.WaitAll();
}

TEST(JobTrackerTest, JobsStartedWhileAGuardLivesShareIt) {
  JobTracker tracker;
  auto first = tracker.GetGuard();
  auto second = tracker.GetGuard();
  EXPECT_EQ(first, second);
  std::weak_ptr<FinalizedJobGuard> ended = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(ended.expired());
  auto third = tracker.GetGuard();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(tracker.GetGuard(), third);
}

TEST(JobTrackerTest, WaitAllReturnsOnceEveryJobDroppedItsGuard) {
  JobTracker tracker;
  TestJob first;
  TestJob second;
  first.SetJobGuard(tracker.GetGuard());
  second.SetJobGuard(tracker.GetGuard());
  EXPECT_EQ(first.GetJobGuard(), second.GetJobGuard());

  std::atomic<int> dropped{0};
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.SetJobGuard(nullptr);
    ++dropped;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++dropped;  // counted first: the guard must not end before it is counted
    second.SetJobGuard(nullptr);
  });
  tracker.WaitAll();
  EXPECT_EQ(dropped, 2);
  finisher.join();
}

// Two callers arrive while the last holder's guard is expired but not yet
// counted, and both wait for that count. Whichever then makes the next guard,
// the other must share it rather than wait for it to end: its holders may be
// waiting for a lock that caller holds (a connection's requests, for the
// redundancy mutex held by the record sender), and it would never end.
TEST(JobTrackerTest, CallersWaitingForACountShareTheGuardMadeAfterIt) {
  constexpr auto kBound = std::chrono::seconds(60);
  JobTracker tracker;
  std::mutex mutex;
  std::condition_variable changed;
  bool dropping = false;  // the first guard's end is held before its count
  bool let_count = false;
  int waits = 0;  // waits for a count begun, by both callers
  // All guarded by mutex.
  auto await = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, done);
  };
  auto note = [&](auto change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  };
  tracker.SetSeams(
      [&] {
        std::unique_lock lock(mutex);
        if (dropping) return;  // later guards end at once
        dropping = true;
        changed.notify_all();
        changed.wait_for(lock, kBound, [&] { return let_count; });
      },
      [&] { note([&] { ++waits; }); });

  std::shared_ptr<FinalizedJobGuard> first = tracker.GetGuard();
  std::thread dropper([&first] { first.reset(); });
  ASSERT_TRUE(await([&] { return dropping; }));

  std::shared_ptr<FinalizedJobGuard> got[2];
  bool returned[2] = {false, false};  // guarded by mutex
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      std::shared_ptr<FinalizedJobGuard> guard = tracker.GetGuard();
      note([&] {
        got[i] = std::move(guard);
        returned[i] = true;
      });
    });
  }
  ASSERT_TRUE(await([&] { return waits >= 2; }));
  note([&] { let_count = true; });
  dropper.join();
  // The count is made: a wait begun from here on is for a live guard.
  int counted_at = 0;
  note([&] { counted_at = waits; });

  ASSERT_TRUE(await([&] { return (returned[0] && returned[1]) || waits > counted_at; }));
  bool waited_for_live = false;
  std::shared_ptr<FinalizedJobGuard> ended;
  {
    std::lock_guard lock(mutex);
    waited_for_live = waits > counted_at;
    // The guard that wait is for ends, so that its caller returns.
    for (int i = 0; i < 2 && waited_for_live; ++i) {
      if (returned[i]) ended = std::move(got[i]);
    }
  }
  ended.reset();
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(waited_for_live) << "a caller waited for the live guard another caller made";
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
}

TEST(JobTrackerTest, GuardOutlivesItsTracker) {
  std::shared_ptr<FinalizedJobGuard> guard;
  {
    JobTracker tracker;
    guard = tracker.GetGuard();
  }
  guard.reset();  // wakes nobody, touches nothing freed
}

TEST(JobTest, SetJobGuardReleasesThePreviousGuard) {
  JobTracker first_tracker;
  JobTracker second_tracker;
  TestJob job;
  EXPECT_EQ(job.GetJobGuard(), nullptr);
  job.SetJobGuard(first_tracker.GetGuard());
  job.SetJobGuard(second_tracker.GetGuard());
  first_tracker.WaitAll();  // the first guard is gone
  EXPECT_EQ(job.GetJobGuard().use_count(), 2);
}

}  // namespace
}  // namespace Vardent
