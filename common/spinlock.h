// Process-private spin lock for critical sections of a few instructions.
#pragma once

#include <pthread.h>

#include "common/locker.h"
#include "common/thread_annotations.h"

namespace Vardent {

inline constexpr unsigned kSpinErrorCode = 0x980043;

// Not recursive: the owner taking it again spins forever.
class CAPABILITY("spin lock") Spin {
 public:
  Spin();
  ~Spin() { pthread_spin_destroy(&spin_); }
  Spin(const Spin&) = delete;
  Spin& operator=(const Spin&) = delete;

  void Lock() ACQUIRE() {
    if (const int result = pthread_spin_lock(&spin_); result != 0) [[unlikely]]
      FailLock(result);
  }
  void Unlock() RELEASE() {
    if (const int result = pthread_spin_unlock(&spin_); result != 0) [[unlikely]]
      FailUnlock(result);
  }

 private:
  [[noreturn]] static void FailLock(int result);
  [[noreturn]] static void FailUnlock(int result);

  pthread_spinlock_t spin_;
};

// Holds a spin lock for its lifetime.
class SCOPED_CAPABILITY SpinLocker {
 public:
  explicit SpinLocker(Spin* spin) ACQUIRE(spin) : spin_(spin) { spin_->Lock(); }
  ~SpinLocker() RELEASE() { spin_->Unlock(); }
  SpinLocker(const SpinLocker&) = delete;
  SpinLocker& operator=(const SpinLocker&) = delete;

 private:
  Spin* const spin_;
};

}  // namespace Vardent
