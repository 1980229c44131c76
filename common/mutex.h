// POSIX mutex, normal or recursive, and the locker that holds it.
#pragma once

#include <pthread.h>

#include "common/locker.h"

namespace Vardent {

inline constexpr unsigned kMutexErrorCode = 0x980040;

class Mutex {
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

  void Lock() {
    if (const int result = pthread_mutex_lock(&mutex_); result != 0) [[unlikely]]
      FailLock(result);
  }
  void Unlock() {
    if (const int result = pthread_mutex_unlock(&mutex_); result != 0) [[unlikely]]
      FailUnlock(result);
  }

 private:
  friend class Condition;

  [[noreturn]] static void FailLock(int result);
  [[noreturn]] static void FailUnlock(int result);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

using MutexLocker = Locker<void, Mutex, &Mutex::Lock, &Mutex::Unlock>;

}  // namespace Vardent
