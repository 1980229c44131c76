// Limits how many asynchronous operations run at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "common/exception.h"
#include "common/execution_pool.h"
#include "common/mutex.h"

namespace Vardent::Async {

// An operation is started with the completion it must call, exactly once,
// when it ends; only then does its slot go to the next waiter. Operations
// that find no free slot wait, first in first out, and are posted to the
// pool when a slot frees. Always owned by a std::shared_ptr: every started
// operation keeps the semaphore alive until it completes. Waiters still
// queued when the semaphore goes are destroyed without being called.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  using Completion = std::function<void(const Error&)>;
  using Operation = std::function<void(Completion)>;

  Semaphore(ExecutionPool& pool, uint64_t count) : pool_(pool), available_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Posts `operation` to the pool when a slot is free, or queues it. The
  // completion it is given runs `completion`, then frees the slot; a failure
  // of `completion` is reported and does not keep the slot.
  void Acquire(Operation&& operation, Completion&& completion);
  // As Acquire, but a free slot starts `operation` on the caller's thread,
  // without a pool task; what it throws is reported like a pool task's.
  void AcquireHere(Operation&& operation, Completion&& completion);

 private:
  struct Waiter {
    Operation operation;
    Completion completion;
  };

  // Takes a free slot, or queues the operation as a waiter (false).
  bool TakeSlot(Operation& operation, Completion& completion);
  // Called through the completion of a started operation.
  void Release();
  struct Pending;

  // The pool task that starts `operation`; `self` is the owner of this.
  ExecutionPool::Task MakeTask(std::shared_ptr<Semaphore> self, Operation&& operation,
                               Completion&& completion);
  // Runs `operation` with the completion that frees the slot; what it
  // throws before completing completes it.
  static void Start(std::shared_ptr<Semaphore> self, const Operation& operation,
                    Completion&& completion);

  ExecutionPool& pool_;
  Mutex mutex_;
  uint64_t available_;          // guarded by mutex_
  std::deque<Waiter> waiters_;  // guarded by mutex_
};

}  // namespace Vardent::Async
