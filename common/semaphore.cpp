// Slots of the asynchronous semaphore and the completions that free them.
#include "common/semaphore.h"

#include <atomic>
#include <functional>
#include <utility>

#include "common/execute_safely.h"

namespace Vardent::Async {

// The caller's completion and the slot's owner, shared by every copy of the
// completion an operation was given, so that copies cannot free the slot
// twice.
struct Semaphore::Pending {
  Completion completion;
  std::shared_ptr<Semaphore> owner;
  std::atomic<bool> called{false};

  // The completion first, so it runs before the slot passes on; a failing
  // completion still frees the slot. A second call finds the completion
  // empty and has the empty call reported.
  void CompleteThenRelease(const Error& error) {
    Completion taken;
    std::shared_ptr<Semaphore> freed;
    if (!called.exchange(true)) {
      taken = std::move(completion);
      freed = std::move(owner);
    }
    ExecuteSafely([&taken, &error] { taken(error); });
    if (freed != nullptr) ExecuteSafely([&freed] { freed->Release(); });
  }
};

void Semaphore::Acquire(Operation&& operation, Completion&& completion) {
  // Taken first: a semaphore not owned by a shared_ptr fails here, before a
  // slot is taken.
  std::shared_ptr<Semaphore> self = shared_from_this();
  if (!TakeSlot(operation, completion)) return;
  pool_.Post(MakeTask(std::move(self), std::move(operation), std::move(completion)));
}

void Semaphore::AcquireHere(Operation&& operation, Completion&& completion) {
  std::shared_ptr<Semaphore> self = shared_from_this();
  if (!TakeSlot(operation, completion)) return;
  // What the pool task would do, without wrapping it in one.
  auto start = [&] { Start(std::move(self), operation, std::move(completion)); };
  ExecuteSafely(std::ref(start));
}

bool Semaphore::TakeSlot(Operation& operation, Completion& completion) {
  MutexLocker lock(&mutex_);
  if (available_ == 0) {
    waiters_.push_back(Waiter{std::move(operation), std::move(completion)});
    return false;
  }
  --available_;
  return true;
}

void Semaphore::Release() {
  Waiter next;
  {
    MutexLocker lock(&mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The freed slot passes straight to the first waiter.
  pool_.Post(MakeTask(shared_from_this(), std::move(next.operation), std::move(next.completion)));
}

ExecutionPool::Task Semaphore::MakeTask(std::shared_ptr<Semaphore> self, Operation&& operation,
                                        Completion&& completion) {
  return [self = std::move(self), operation = std::move(operation),
          completion = std::move(completion)]() mutable {
    Start(std::move(self), operation, std::move(completion));
  };
}

void Semaphore::Start(std::shared_ptr<Semaphore> self, const Operation& operation,
                      Completion&& completion) {
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  pending->owner = std::move(self);
  // An operation that throws before completing would keep its slot for
  // ever; its Error completes it instead.
  Error error = CallSafely([&operation, &pending] {
    operation([pending](const Error& result) { pending->CompleteThenRelease(result); });
  });
  if (error.GetCode() == 0) return;
  if (pending->called.load()) throw error;
  pending->CompleteThenRelease(error);
}

}  // namespace Vardent::Async
