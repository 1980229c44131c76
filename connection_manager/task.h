// Chains of asynchronous tasks that move bytes over a connection's stream and
// report one result to the root's completion on the thread pool.
//
// A chain runs one step at a time: at most one stream operation is in flight,
// and the next step runs on the thread that delivers its completion. Tasks are
// owned by std::shared_ptr; a running child holds its parent, a pending
// operation holds its task, and a parent never holds a running child.
//
// Operations that finish inside their starting call (a receive served by the
// connection's read-ahead buffer) are delivered through InlineLoop, which
// runs them after the stack has unwound, so long chains of such steps run in
// a loop instead of deepening the stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "common/buffer.h"
#include "common/exception.h"
#include "connection_manager/small_vector.h"
#include "network/async_stream.h"

namespace Vardent {

using Network::AsyncStream;
class BufferedStream;
class MemoryCharge;

// What the tasks of one chain share besides the stream: the connection's
// read-ahead buffer (null: every receive reads exactly its field from the
// stream), what the chain may still receive into memory, where a server
// request's memory is charged (null: nowhere), and when the whole chain
// must be over (the smallest time point: each operation ends RequestTimeout
// after it begins).
// A file region moves in pieces of this many bytes, each one stream
// operation: without a chain deadline each piece has its own RequestTimeout,
// so a long transfer that keeps moving is never cut, and a stalled one
// fails after one timeout.
inline constexpr uint64_t kFilePieceBytes = 1 << 20;

struct ChainState {
  BufferedStream* buffered = nullptr;  // kept alive by the root's stream pointer
  uint64_t receive_budget = 0;
  MemoryCharge* memory = nullptr;  // kept alive by the root
  Clock::time_point deadline = Clock::time_point::min();
};

class StreamHolder {
 public:
  virtual std::shared_ptr<AsyncStream> GetStream() = 0;
  virtual ~StreamHolder() = default;
  virtual ChainState& GetChainState() = 0;
};

class ParentTask : public virtual StreamHolder {
 public:
  ~ParentTask() override = default;
  // Called by a child once, when it has finished.
  virtual void OnTaskFinished(const Error& error) = 0;
};

class BaseTask : public virtual StreamHolder, public std::enable_shared_from_this<BaseTask> {
 public:
  ~BaseTask() override = default;
  virtual void Start() = 0;
  // Runs after a successful stream operation begun with continuation.
  virtual void Continue() {}
  // Ends the task; only the first call has an effect.
  virtual void Finish(const Error& error) = 0;

  // Finish with `error`, or Continue on success; a Continue that throws
  // finishes with what it threw.
  void OnOperationCompleted(const Error& error);
  // Runs `step` and finishes with what it throws: an Error as it is, any
  // other exception as 0x980001 with its text.
  template <class Step>
  void Guarded(Step&& step);

  // One send of the whole list, under the chain's deadline.
  void BeginSend(const std::shared_ptr<Network::Buffers>& buffers, bool continue_on_success);
  // Fills `target` exactly, through the read-ahead buffer when the chain
  // has one. Counts against the chain's budget: a target larger than what
  // is left throws the limit error. With a memory charge, waits first until
  // the requests' budget lets it in, no later than the chain's deadline.
  void BeginReceive(const MutableBuffer& target, bool continue_on_success);

 protected:
  // The deadline of the chain's next stream operation. A chain deadline
  // that has passed throws the stream's timeout error (0x980192) instead:
  // a stream takes a past deadline for a missing one.
  Clock::time_point OperationDeadline();
  // BeginReceive once charged.
  void ReceiveCharged(const MutableBuffer& target, bool continue_on_success);

  // Delivers an operation's result to this task through the inline loop:
  // to Continue on success when `continue_on_success`, else to Finish.
  Network::Completion MakeCompletion(bool continue_on_success);
};

// The Error that stands for a standard exception thrown inside a chain, a
// handler or a callback: 0x980001 with its what() text.
Error ErrorFromException(const std::exception& exception);
// Calls `function` and returns success, the Error it threw, or the
// conversion of any other exception.
template <class Function>
Error CatchAll(Function&& function) {
  try {
    function();
    return Success();
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& exception) {
    return ErrorFromException(exception);
  }
}

template <class Step>
void BaseTask::Guarded(Step&& step) {
  const Error error = CatchAll(std::forward<Step>(step));
  if (error.GetCode() != 0) Finish(error);
}

// Delivers operation results on the current thread, one after another: a
// delivery requested while another runs on this thread waits until it has
// returned. Each chain has at most one delivery waiting.
// Where this scope sits among the others: docs/request_path.md.
class InlineLoop {
 public:
  static void Deliver(std::shared_ptr<BaseTask>&& task, bool continue_on_success,
                      const Error& error);
};

// A task that runs under a parent.
class BasicTask : public BaseTask {
 public:
  std::shared_ptr<AsyncStream> GetStream() override;
  ChainState& GetChainState() override;
  void Finish(const Error& error) override;

  // Stores the parent (not empty: assertion) and starts.
  void BeginExecute(std::shared_ptr<ParentTask>&& parent);

 private:
  std::shared_ptr<ParentTask> parent_;
};

// The top of a chain: owns the stream and the completion.
class RootTask : public BaseTask {
 public:
  using Completion = std::function<void(const Error&)>;

  std::shared_ptr<AsyncStream> GetStream() override { return stream_; }
  ChainState& GetChainState() override { return state_; }
  // Posts the completion with `error`, once.
  void Finish(const Error& error) override;

  // Takes the completion (not empty: assertion) and the stream, and starts.
  // Everything up to the first stream operation runs on the caller's thread.
  void BeginExecute(const std::shared_ptr<AsyncStream>& stream, Completion&& completion);
  // As BeginExecute, but a chain that ends before this call returns (its
  // bytes were buffered) has its completion called here, on the caller's
  // thread, instead of posted; a later end posts it as usual.
  void BeginExecuteHere(const std::shared_ptr<AsyncStream>& stream, Completion&& completion);
  // Where what the chain receives is charged; set before BeginExecute.
  void SetMemoryCharge(std::shared_ptr<MemoryCharge> memory) { memory_ = std::move(memory); }
  // When the whole chain must be over; set before BeginExecute.
  void SetDeadline(const Clock::time_point& deadline) { deadline_ = deadline; }

 private:
  std::shared_ptr<AsyncStream> stream_;
  Completion completion_;
  std::shared_ptr<MemoryCharge> memory_;
  Clock::time_point deadline_ = Clock::time_point::min();
  ChainState state_;
  // Set by BeginExecuteHere while it runs Start: the chain's end is held
  // (kEndedInStart, with the result in ended_with_) for the caller, and
  // only posted once the call has passed (kStarted).
  enum : int { kPosting, kStarting, kEndedInStart, kStarted };
  std::atomic<int> start_state_{kPosting};
  Error ended_with_;
};

// Runs its children one after another; the first failure drops the rest.
template <class B>
class CompositeTask : public B, public ParentTask {
 public:
  using B::B;

  void Start() override { OnChildFinished(Success()); }
  void OnTaskFinished(const Error& error) override { OnChildFinished(error); }

  void AddTask(const std::shared_ptr<BasicTask>& task) {
    // Decoders add children while running: drop the started ones first.
    if (next_ > 0 && IsEmpty()) {
      children_.clear();
      next_ = 0;
    }
    children_.push_back(task);
  }
  bool IsEmpty() const { return next_ == children_.size(); }
  // Children queued and not yet started.
  size_t GetTaskCount() const { return children_.size() - next_; }
  BasicTask& GetLastTask() { return *children_.back(); }

 protected:
  // Starts the next child, or finishes with `error` or when none is left.
  virtual void OnChildFinished(const Error& error) {
    if (error.GetCode() != 0) {
      children_.clear();
      next_ = 0;
      B::Finish(error);
      return;
    }
    if (IsEmpty()) {
      children_.clear();
      next_ = 0;
      B::Finish(error);
      return;
    }
    // The parent lets go of the child before it starts.
    std::shared_ptr<BasicTask> child = std::move(children_[next_++]);
    child->BeginExecute(std::shared_ptr<ParentTask>(this->shared_from_this(), this));
  }

 private:
  SmallVector<std::shared_ptr<BasicTask>, 2> children_;
  size_t next_ = 0;  // children before it have started
};

// Runs its function once; an empty one finishes with success.
class CallbackTask : public BasicTask {
 public:
  explicit CallbackTask(std::function<void()>&& function) : function_(std::move(function)) {}
  void Start() override;

 private:
  std::function<void()> function_;
};

// The root of a stream transfer: runs the function the derived class hands out.
class StreamTask : public RootTask {
 public:
  using StreamFunction = std::function<void(const std::shared_ptr<StreamTask>&)>;

  // An empty function finishes with 0x980009 "Canceled."; otherwise the
  // task waits for what the function began.
  void Start() override;
  virtual StreamFunction GetStreamFunction() = 0;
};

}  // namespace Vardent
