// Job guards and waiting for their holders.
#include "common/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
