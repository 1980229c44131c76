// A value guarded by its own spin lock, read and written by copy.
#pragma once

#include <utility>

#include "common/locker.h"
#include "common/spinlock.h"

namespace Vardent {

// For small values that a reconfiguration replaces while other threads read
// them: a reader gets a copy, never a reference into the guarded value.
template <class T, class LockType = Spin>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T Get() const {
    Guard guard(&lock_);
    return value_;
  }
  void Set(T value) {
    {
      Guard guard(&lock_);
      std::swap(value_, value);
    }
    // The old value is destroyed here, outside the lock.
  }

 private:
  using Guard = Locker<Locked, LockType, &LockType::Lock, &LockType::Unlock>;

  mutable LockType lock_;
  T value_{};  // guarded by lock_
};

}  // namespace Vardent
