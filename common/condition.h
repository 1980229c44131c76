// Condition variable whose deadlines are Clock time points.
#pragma once

#include <pthread.h>

#include "common/clock.h"
#include "common/mutex.h"

namespace Vardent {

inline constexpr unsigned kConditionErrorCode = 0x980041;

// Measures deadlines on CLOCK_MONOTONIC, so changes of the wall clock never
// shorten or stretch a wait. Waits may wake spuriously: callers re-test
// their predicate in a loop.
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

}  // namespace Vardent
