// Slots of the asynchronous semaphore and the completions that free them.
#include "common/semaphore.h"

#include <atomic>
#include <utility>

#include "common/execute_safely.h"

namespace Vardent::Async {

namespace {

// The caller's completion and the slot's release, shared by every copy of
// the completion an operation was given, so that copies cannot free the
// slot twice.
struct PendingCompletion {
  Semaphore::Completion completion;
  Semaphore::Completion release;
  std::atomic<bool> called{false};
};

// The completion first, so it runs before the slot passes on; a failing
// completion still frees the slot. A second call finds both empty and has
// the empty calls reported.
void CompleteThenRelease(PendingCompletion& pending, const Error& error) {
  Semaphore::Completion completion;
  Semaphore::Completion release;
  if (!pending.called.exchange(true)) {
    completion = std::move(pending.completion);
    release = std::move(pending.release);
  }
  ExecuteSafely([&completion, &error] { completion(error); });
  ExecuteSafely([&release, &error] { release(error); });
}

}  // namespace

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
  ExecuteSafely(MakeTask(std::move(self), std::move(operation), std::move(completion)));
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
  auto pending = std::make_shared<PendingCompletion>();
  pending->completion = std::move(completion);
  pending->release = [self = std::move(self)](const Error&) { self->Release(); };
  Completion wrapped = [pending](const Error& error) { CompleteThenRelease(*pending, error); };
  return [operation = std::move(operation), wrapped = std::move(wrapped),
          pending = std::move(pending)] {
    // An operation that throws before completing would keep its slot for
    // ever; its Error completes it instead.
    Error error = CallSafely([&operation, &wrapped] { operation(wrapped); });
    if (error.GetCode() == 0) return;
    if (pending->called.load()) throw error;
    wrapped(error);
  };
}

}  // namespace Vardent::Async
