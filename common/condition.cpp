// Condition variable calls on CLOCK_MONOTONIC.
#include "common/condition.h"

#include <cerrno>
#include <cstdint>

#include "common/assertion.h"
#include "common/exception.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "common/condition";
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// The cause takes the number the call returned, not errno.
#define THROW_CONDITION_FAIL(result, line, function) \
  VARDENT_THROW_API_FAIL_NUMBER(kConditionErrorCode, result, kFile, line, function)

// The attribute every condition is made with, created once for the process.
// A throwing set-up leaves the static uninitialised, so the next Condition
// tries again.
class MonotonicAttribute {
 public:
  MonotonicAttribute() {
    if (const int result = pthread_condattr_init(&attribute_); result != 0) {
      THROW_CONDITION_FAIL(result, 30, "Attr");
    }
    if (const int result = pthread_condattr_setclock(&attribute_, CLOCK_MONOTONIC); result != 0) {
      pthread_condattr_destroy(&attribute_);
      THROW_CONDITION_FAIL(result, 34, "Attr");
    }
  }
  ~MonotonicAttribute() { pthread_condattr_destroy(&attribute_); }

  const pthread_condattr_t* Get() const { return &attribute_; }

 private:
  pthread_condattr_t attribute_;
};

const pthread_condattr_t* SharedAttribute() {
  static const MonotonicAttribute attribute;
  return attribute.Get();
}

timespec ToTimespec(const Clock::time_point& point) {
  // Negative deadlines (long past) would make an invalid timespec.
  const int64_t nanoseconds =
      point.time_since_epoch().count() < 0 ? 0 : point.time_since_epoch().count();
  timespec until;
  until.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  until.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  return until;
}

}  // namespace

pthread_mutex_t* Condition::NativeMutex(MutexLocker& locker) {
  Mutex* mutex = locker.Get();
  // Waiting needs the mutex held; a locker of nothing is the caller's fault.
  VARDENT_ASSERT(mutex != nullptr, kFile, 55, "Wait");
  return &mutex->mutex_;
}

Condition::Condition() {
  if (const int result = pthread_cond_init(&condition_, SharedAttribute()); result != 0) {
    THROW_CONDITION_FAIL(result, 61, "Condition");
  }
}

Condition::~Condition() {
  const int result = pthread_cond_destroy(&condition_);
  VARDENT_ASSERT(result == 0, kFile, 67, "~Condition");
}

void Condition::Wait(MutexLocker& locker) {
  const timespec until = ToTimespec(Clock::now() + kLongestSleep);
  const int result = pthread_cond_timedwait(&condition_, NativeMutex(locker), &until);
  if (result != 0 && result != ETIMEDOUT) THROW_CONDITION_FAIL(result, 72, "Wait");
}

bool Condition::Wait(MutexLocker& locker, const Clock::time_point& deadline) {
  if (deadline == Clock::time_point::max()) {
    Wait(locker);
    return true;
  }
  const Clock::time_point bound = Clock::now() + kLongestSleep;
  const Clock::time_point until = deadline < bound ? deadline : bound;
  const timespec at = ToTimespec(until);
  const int result = pthread_cond_timedwait(&condition_, NativeMutex(locker), &at);
  if (result != 0 && result != ETIMEDOUT) THROW_CONDITION_FAIL(result, 89, "Wait");
  // Back at the bound before the deadline counts as a spurious wake-up.
  return result == 0 || until < deadline;
}

void Condition::NotifyOne() {
  if (const int result = pthread_cond_signal(&condition_); result != 0) {
    THROW_CONDITION_FAIL(result, 95, "NotifyOne");
  }
}

void Condition::NotifyAll() {
  if (const int result = pthread_cond_broadcast(&condition_); result != 0) {
    THROW_CONDITION_FAIL(result, 101, "NotifyAll");
  }
}

#undef THROW_CONDITION_FAIL

}  // namespace Vardent
