// Scoped holding of a lock through the lock's own lock and unlock operations.
#pragma once

namespace Vardent {

// Locks at construction, unlocks at destruction. A null lock is never
// touched. T only tells apart lockers that would otherwise be one type.
// Shared through std::shared_ptr where a lock must outlive one scope.
template <class T, class LockType, void (LockType::*LockFunction)(),
          void (LockType::*UnlockFunction)()>
class Locker {
 public:
  // The lock is remembered only once locking succeeded, so a throwing
  // LockFunction leaves nothing to unlock.
  explicit Locker(LockType* lock) {
    if (lock != nullptr) {
      (lock->*LockFunction)();
      lock_ = lock;
    }
  }
  ~Locker() {
    if (lock_ != nullptr) (lock_->*UnlockFunction)();
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // The held lock, or null.
  LockType* Get() const { return lock_; }

 private:
  LockType* lock_ = nullptr;
};

}  // namespace Vardent
