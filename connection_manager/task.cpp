// Running task chains: parents, roots, stream operations and the inline loop.
#include "connection_manager/task.h"

#include <string>
#include <utility>
#include <vector>

#include "common/assertion.h"
#include "common/thread_pool.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/field_limits.h"
#include "connection_manager/request_memory.h"
#include "network/buffers.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "connection_manager/task";

// Holds the task strongly and the error by value, because the caller's stack may have unwound by
// the time a waiting delivery runs.
struct Delivery {
  std::shared_ptr<BaseTask> task;
  bool continue_on_success = false;
  Error error;
};

// The deliveries waiting on this thread while one runs. The vector keeps
// its capacity, so a loop allocates only the first time on a thread.
struct LoopState {
  std::vector<Delivery> waiting;
  // Index of the next delivery to run. Entries before it have been moved out and stay in place
  // until the loop ends.
  size_t next = 0;
  bool running = false;
};

// One per thread, so the loop needs no lock and deliveries on different threads do not wait for
// each other.
thread_local LoopState loop_state;

// Nothing may escape: the loop must end to let later deliveries run.
void Run(Delivery& delivery) {
  const Error error = CatchAll([&delivery] {
    if (delivery.continue_on_success) {
      delivery.task->OnOperationCompleted(delivery.error);
    } else {
      delivery.task->Finish(delivery.error);
    }
  });
  // Reached when the delivery itself threw. If the task had already reported its end, this second
  // Finish has no effect.
  if (error.GetCode() != 0) delivery.task->Finish(error);
}

}  // namespace

Error ErrorFromException(const std::exception& exception) {
  // The exception's text goes in as an argument and not as the format, so a percent sign in it is
  // not taken for a placeholder.
  return VARDENT_ERROR(0x980001, kSourceFile, 52, "ErrorFromException", "%1%",
                       std::string(exception.what()));
}

// Suppose a task's Continue begins a receive that the buffer can serve. That nested call sees
// `running`, queues its delivery and returns; Continue then returns too, and the loop below runs
// the queued one. A thousand such steps use the stack depth of one.
void InlineLoop::Deliver(std::shared_ptr<BaseTask>&& task, bool continue_on_success,
                         const Error& error) {
  LoopState& state = loop_state;
  if (state.running) {
    state.waiting.push_back(Delivery{std::move(task), continue_on_success, error});
    return;
  }
  state.running = true;
  Delivery first{std::move(task), continue_on_success, error};
  Run(first);
  // Drops the reference now, so a finished task is not kept alive while the later deliveries run.
  first.task.reset();
  while (state.next < state.waiting.size()) {
    // Moved out before it runs, because running it may append to `waiting` and reallocate the
    // vector, which would invalidate a reference into it.
    Delivery delivery = std::move(state.waiting[state.next++]);
    Run(delivery);
  }
  state.waiting.clear();
  state.next = 0;
  state.running = false;
}

void BaseTask::OnOperationCompleted(const Error& error) {
  if (error.GetCode() != 0) {
    Finish(error);
    return;
  }
  Guarded([this] { Continue(); });
}

// Valid only between BeginExecute and Finish. Finish gives up the parent, so a finished task must
// not ask for its stream or chain state.
std::shared_ptr<AsyncStream> BasicTask::GetStream() { return parent_->GetStream(); }

ChainState& BasicTask::GetChainState() { return parent_->GetChainState(); }

void BasicTask::Finish(const Error& error) {
  if (!parent_) return;
  // Emptying parent_ before the call turns a repeated Finish into a no-op, and the local keeps the
  // parent alive while it starts the next child.
  std::shared_ptr<ParentTask> parent = std::move(parent_);
  parent->OnTaskFinished(error);
}

void BasicTask::BeginExecute(std::shared_ptr<ParentTask>&& parent) {
  VARDENT_ASSERT(parent != nullptr, kSourceFile, 90, "BeginExecute");
  parent_ = std::move(parent);
  Guarded([this] { Start(); });
}

// The completion owns the task while the operation is pending and gives that ownership away when
// called, so it can be called only once.
Network::Completion BaseTask::MakeCompletion(bool continue_on_success) {
  return [task = shared_from_this(), continue_on_success](const Error& error) mutable {
    InlineLoop::Deliver(std::move(task), continue_on_success, error);
  };
}

// With a chain deadline, every operation gets the same instant: if the chain has 5 s and the first
// operation takes 3, the next has 2 left. Without one, the stream grants each operation a fresh
// timeout.
Clock::time_point BaseTask::OperationDeadline() {
  const Clock::time_point deadline = GetChainState().deadline;
  std::shared_ptr<AsyncStream> stream = GetStream();
  if (deadline == Clock::time_point::min()) return stream->MakeDeadline(deadline);
  if (Clock::now() >= deadline) {
    VARDENT_THROW(0x980192, kSourceFile, 111, "OperationDeadline", "Socket %1% timeout.",
                  stream->GetHandle());
  }
  return deadline;
}

void BaseTask::BeginSend(const std::shared_ptr<Network::Buffers>& buffers,
                         bool continue_on_success) {
  // Computed before the send, so an expired chain throws while nothing is in flight.
  const Clock::time_point deadline = OperationDeadline();
  GetStream()->Send(buffers, MakeCompletion(continue_on_success), deadline);
}

void BaseTask::BeginReceive(const MutableBuffer& target, bool continue_on_success) {
  ChainState& state = GetChainState();
  // Charged once, before any wait for memory. The waiting path resumes in ReceiveCharged and not
  // here, so the same bytes are not counted twice.
  ChargeReceiveBudget(state, target.GetSize());
  if (state.memory != nullptr && !state.memory->TryReserve(target.GetSize())) {
    // The wait counts against the chain's time like the receive after it.
    state.memory->Wait(
        target.GetSize(), OperationDeadline(),
        [task = shared_from_this(), target, continue_on_success](const Error& error) mutable {
          if (error.GetCode() != 0) {
            InlineLoop::Deliver(std::move(task), false, error);
            return;
          }
          BaseTask& waiting = *task;
          // This runs in the wait's callback, outside the guard of the step that began the
          // receive, so it needs its own: a deadline that passed during the wait throws here and
          // must finish the task.
          waiting.Guarded([&waiting, &target, continue_on_success] {
            waiting.ReceiveCharged(target, continue_on_success);
          });
        });
    return;
  }
  ReceiveCharged(target, continue_on_success);
}

void BaseTask::ReceiveCharged(const MutableBuffer& target, bool continue_on_success) {
  ChainState& state = GetChainState();
  if (state.buffered != nullptr) {
    // Served from the buffer: no system call, no post, no completion object.
    if (state.buffered->TryTake(target)) {
      InlineLoop::Deliver(shared_from_this(), continue_on_success, Success());
      return;
    }
    // The deadline is checked only when the task really has to wait; bytes already buffered are
    // taken even after it has passed.
    const Clock::time_point deadline = OperationDeadline();
    state.buffered->ReceiveInto(target, MakeCompletion(continue_on_success), deadline);
    return;
  }
  const Clock::time_point deadline = OperationDeadline();
  GetStream()->Receive(Network::MakeBuffers(target), MakeCompletion(continue_on_success), deadline);
}

// Two threads may race for start_state_. If Finish moves it from kStarting first, the result stays
// in ended_with_ and BeginExecuteHere calls the completion. If BeginExecuteHere moves it to
// kStarted first, the exchange here fails and the completion is posted. Under plain BeginExecute
// the state is kPosting, so the end is posted directly.
void RootTask::Finish(const Error& error) {
  if (!completion_) return;
  if (start_state_.load(std::memory_order_acquire) == kStarting) {
    // Written before the exchange, whose release order lets the starting thread read it once it
    // sees kEndedInStart.
    ended_with_ = error;
    int starting = kStarting;
    // Lost only to the starter passing: then the end is posted.
    if (start_state_.compare_exchange_strong(starting, kEndedInStart, std::memory_order_acq_rel)) {
      return;
    }
  }
  // While the end is held, completion_ is still set, so a second Finish has to stop here or the
  // completion would run twice.
  if (start_state_.load(std::memory_order_acquire) == kEndedInStart) return;
  ThreadPool::Instance()->Post(
      [completion = std::move(completion_), error]() { completion(error); });
  // A moved-from std::function is in an unspecified state, so it is cleared explicitly; the check
  // at the top relies on it being empty.
  completion_ = nullptr;
}

void RootTask::BeginExecuteHere(const std::shared_ptr<AsyncStream>& stream,
                                Completion&& completion) {
  start_state_.store(kStarting, std::memory_order_release);
  BeginExecute(stream, std::move(completion));
  int starting = kStarting;
  if (start_state_.compare_exchange_strong(starting, kStarted, std::memory_order_acq_rel)) return;
  Completion ended = std::move(completion_);
  completion_ = nullptr;
  ended(ended_with_);
}

void RootTask::BeginExecute(const std::shared_ptr<AsyncStream>& stream, Completion&& completion) {
  VARDENT_ASSERT(completion != nullptr, kSourceFile, 127, "BeginExecute");
  completion_ = std::move(completion);
  stream_ = stream;
  // Null for any other kind of stream, and receives then go straight to the stream.
  state_.buffered = dynamic_cast<BufferedStream*>(stream_.get());
  state_.receive_budget = kMaxPartBytes;
  state_.memory = memory_.get();
  state_.deadline = deadline_;
  // The shared state must be complete by now, because Start may begin the first operation or even
  // end the chain before it returns.
  Guarded([this] { Start(); });
}

void CallbackTask::Start() {
  if (function_) {
    // Moved into a local, so what the function captured is released before Finish lets the parent
    // start its next child. If it throws, Finish below is skipped and the guard around Start
    // reports the error.
    std::function<void()> function = std::move(function_);
    function_ = nullptr;
    function();
  }
  Finish(Success());
}

void StreamTask::Start() {
  StreamFunction function = GetStreamFunction();
  if (!function) {
    Finish(VARDENT_ERROR(0x980009, kSourceFile, 148, "Start", "Canceled."));
    return;
  }
  // The function gets shared ownership so that it can keep the task until the transfer is over.
  // Returning from it does not end the task; something has to call Finish.
  function(std::static_pointer_cast<StreamTask>(shared_from_this()));
}

}  // namespace Vardent
