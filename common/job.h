// Completion tracking: jobs hold a shared guard, and a stopping component
// waits until no job holds its guard any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/condition.h"
#include "common/lockable.h"
#include "common/mutex.h"

namespace Vardent {

// A tracker's lock and condition, and the count of its guards that have
// ended; shared with the guards, which may outlive the tracker.
struct JobLockable : Lockable<Condition, Mutex> {
  uint64_t ended = 0;  // guarded by the mutex
  // Seams for tests, set before the first guard is handed out: run by an
  // ending guard before it takes the mutex, and by GetGuard, under it, each
  // time before it waits for a count.
  std::function<void()> before_count;
  std::function<void()> before_wait;
};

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

  // The live guard, or a new one once the previous has ended. Waits only for
  // the count of a guard whose last holder has let go: never for a live one,
  // whose holders may wait for whatever the caller holds.
  std::shared_ptr<FinalizedJobGuard> GetGuard();
  // Waits until the guard handed out last has no holder left and has ended;
  // guards handed out while waiting are not waited for. Call after shutting
  // the sources of new jobs.
  void WaitAll();

  // See JobLockable; for tests.
  void SetSeams(std::function<void()> before_count, std::function<void()> before_wait);

 private:
  // Guarded by the lockable's mutex. A guard whose last holder let go is
  // expired before its destructor has counted it, and only that count,
  // written under the mutex, orders the holders' work before the return of
  // WaitAll: guards end in the order they were made, and `made_` is the
  // count of the last one.
  std::weak_ptr<FinalizedJobGuard> current_;
  uint64_t made_ = 0;
  std::shared_ptr<JobLockable> lockable_;
};

}  // namespace Vardent
