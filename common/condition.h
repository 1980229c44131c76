// Condition variable whose deadlines are Clock time points.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"
#include "common/mutex.h"

namespace Vardent {

inline constexpr unsigned kConditionErrorCode = 0x980041;

// No wait sleeps longer than this at a time. glibc's condition variables
// (before 2.41, its bug 25847) can lose a wake-up under load: a signalled
// waiter sleeps on, and the next signal blocks until that waiter leaves, so
// a thread pool or a writer stops for good. Coming back at this bound, the
// waiter re-tests its predicate, and its leaving frees the signaller.
inline constexpr std::chrono::milliseconds kLongestSleep{100};

// Measures deadlines on CLOCK_MONOTONIC, so changes of the wall clock never
// shorten or stretch a wait. Waits may wake spuriously, and do at least every
// kLongestSleep: callers re-test their predicate in a loop.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds the locker's mutex; it is held again on return.
  void Wait(MutexLocker& locker);
  // True when woken, false when `deadline` passed. Clock::time_point::max()
  // waits without a deadline; a deadline in the past returns false at once.
  bool Wait(MutexLocker& locker, const Clock::time_point& deadline);

  void NotifyOne();
  void NotifyAll();

 private:
  static pthread_mutex_t* NativeMutex(MutexLocker& locker);

  pthread_cond_t condition_;
};

// Waits on a standard condition variable until `ready`, with the same bound.
template <class Predicate>
void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               Predicate ready) {
  while (!ready()) condition.wait_for(lock, kLongestSleep);
}

}  // namespace Vardent
