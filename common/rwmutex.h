// POSIX read-write lock, preferring readers (the platform's default) or
// writers.
#pragma once

#include <pthread.h>

namespace Vardent {

inline constexpr unsigned kRWMutexErrorCode = 0x980042;

class RWMutex {
 public:
  // Kinds; any other value prefers readers, which enter while a writer waits.
  static constexpr int kPreferReaders = 0;
  // A waiting writer holds back new readers, so that a stream of readers
  // cannot starve it; a reader then must not take the lock again while it
  // holds it.
  static constexpr int kPreferWriters = 1;

  // Static initialisation only: cannot fail.
  explicit RWMutex(int kind = kPreferReaders) noexcept {
    if (kind == kPreferWriters) {
      const pthread_rwlock_t writers = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
      lock_ = writers;
    }
  }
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
