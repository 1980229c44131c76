// POSIX mutex, normal or recursive, and the locker that holds it.
#pragma once

#include <pthread.h>

#include "common/locker.h"
#include "common/thread_annotations.h"

namespace Vardent {

inline constexpr unsigned kMutexErrorCode = 0x980040;

class CAPABILITY("mutex") Mutex {
 public:
  // Kinds; any other value gives a normal mutex.
  static constexpr int kNormal = 0;
  static constexpr int kRecursive = 1;

  // Static initialisation only: cannot fail.
  explicit Mutex(int kind = kNormal) noexcept {
    if (kind == kRecursive) {
      const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
      mutex_ = recursive;
    }
  }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (const int result = pthread_mutex_lock(&mutex_); result != 0) [[unlikely]]
      FailLock(result);
  }
  void Unlock() RELEASE() {
    if (const int result = pthread_mutex_unlock(&mutex_); result != 0) [[unlikely]]
      FailUnlock(result);
  }
  // Takes the mutex only when it is free; true when taken.
  bool TryLock() TRY_ACQUIRE(true);

 private:
  friend class Condition;

  [[noreturn]] static void FailLock(int result);
  [[noreturn]] static void FailUnlock(int result);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for its lifetime; a null one is never touched.
class SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~MutexLocker() RELEASE() {
    if (mutex_ != nullptr) mutex_->Unlock();
  }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

  // The held mutex, or null.
  Mutex* Get() const { return mutex_; }

 private:
  Mutex* const mutex_;
};

}  // namespace Vardent
