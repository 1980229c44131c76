// POSIX read-write lock with the platform's default preference for readers.
#pragma once

#include <pthread.h>

namespace Vardent {

inline constexpr unsigned kRWMutexErrorCode = 0x980042;

class RWMutex {
 public:
  // Static initialisation only: cannot fail.
  RWMutex() noexcept = default;
  ~RWMutex() { pthread_rwlock_destroy(&lock_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void LockForReading() {
    if (const int result = pthread_rwlock_rdlock(&lock_); result != 0) [[unlikely]]
      FailLockForReading(result);
  }
  void LockForWriting() {
    if (const int result = pthread_rwlock_wrlock(&lock_); result != 0) [[unlikely]]
      FailLockForWriting(result);
  }
  // The two unlocks release alike; a failure names the one called.
  void UnlockAfterReading() {
    if (const int result = pthread_rwlock_unlock(&lock_); result != 0) [[unlikely]]
      FailUnlockAfterReading(result);
  }
  void UnlockAfterWriting() {
    if (const int result = pthread_rwlock_unlock(&lock_); result != 0) [[unlikely]]
      FailUnlockAfterWriting(result);
  }

 private:
  [[noreturn]] static void FailLockForReading(int result);
  [[noreturn]] static void FailLockForWriting(int result);
  [[noreturn]] static void FailUnlockAfterReading(int result);
  [[noreturn]] static void FailUnlockAfterWriting(int result);

  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

}  // namespace Vardent
