// Completion tracking: jobs hold a shared guard, and a stopping component
// waits until no job holds its guard any more.
#pragma once

#include <memory>

#include "common/condition.h"
#include "common/lockable.h"
#include "common/mutex.h"

namespace Vardent {

using JobLockable = Lockable<Condition, Mutex>;

// Held through std::shared_ptr by every job its tracker handed it to; its
// end wakes the tracker's waiters.
class FinalizedJobGuard {
 public:
  explicit FinalizedJobGuard(std::shared_ptr<JobLockable> lockable)
      : lockable_(std::move(lockable)) {}
  ~FinalizedJobGuard();
  FinalizedJobGuard(const FinalizedJobGuard&) = delete;
  FinalizedJobGuard& operator=(const FinalizedJobGuard&) = delete;

 private:
  // Kept by the guard so a waiter can still be woken after its tracker is gone.
  std::shared_ptr<JobLockable> lockable_;
};

// Base of every request and socket: keeps the guard of the component that
// started it until the job is destroyed or given another guard. The guard is
// set by the job's owner; it is not guarded against concurrent change.
class Job {
 public:
  explicit Job(std::shared_ptr<FinalizedJobGuard>&& guard) : guard_(std::move(guard)) {}
  virtual ~Job() = 0;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Replaces the held guard and lets the previous one go.
  virtual void SetJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard);
  virtual std::shared_ptr<FinalizedJobGuard> GetJobGuard();

 private:
  std::shared_ptr<FinalizedJobGuard> guard_;
};

// Hands out one shared guard to all jobs started while it lives, and waits
// for its holders to let go. Usable from any thread.
class JobTracker {
 public:
  JobTracker() : lockable_(std::make_shared<JobLockable>()) {}
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;

  // The live guard, or a new one once the previous has ended.
  std::shared_ptr<FinalizedJobGuard> GetGuard();
  // Waits until the guard handed out last has no holder left; guards handed
  // out while waiting are not waited for. Call after shutting the sources of
  // new jobs.
  void WaitAll();

 private:
  std::weak_ptr<FinalizedJobGuard> current_;  // guarded by the lockable's mutex
  std::shared_ptr<JobLockable> lockable_;
};

}  // namespace Vardent
