// Process-private spin lock for critical sections of a few instructions.
#pragma once

#include <pthread.h>

#include "common/locker.h"

namespace Vardent {

inline constexpr unsigned kSpinErrorCode = 0x980043;

// Not recursive: the owner taking it again spins forever.
class Spin {
 public:
  Spin();
  ~Spin() { pthread_spin_destroy(&spin_); }
  Spin(const Spin&) = delete;
  Spin& operator=(const Spin&) = delete;

  void Lock() {
    if (const int result = pthread_spin_lock(&spin_); result != 0) [[unlikely]]
      FailLock(result);
  }
  void Unlock() {
    if (const int result = pthread_spin_unlock(&spin_); result != 0) [[unlikely]]
      FailUnlock(result);
  }

 private:
  [[noreturn]] static void FailLock(int result);
  [[noreturn]] static void FailUnlock(int result);

  pthread_spinlock_t spin_;
};

using SpinLocker = Locker<void, Spin, &Spin::Lock, &Spin::Unlock>;

}  // namespace Vardent
