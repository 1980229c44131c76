// Pending socket operations: one non-blocking attempt, its readiness, deadline and once-only
// completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/exception.h"

namespace Vardent::Network {

// Bits of a readiness mask; interest masks and events are 8-bit ORs of them.
// An error or hang-up is reported as 7 so that it reaches every operation of
// the descriptor. An operation wants exactly one of them.
enum WantedFlag : uint8_t {
  kWantRead = 1,
  kWantWrite = 2,
  kWantError = 4,
};
inline constexpr uint8_t kErrorEvents = kWantRead | kWantWrite | kWantError;

using Completion = std::function<void(const Error&)>;

// The done protocol of Run: one non-blocking attempt; true when finished,
// false when it must wait for GetWantedFlag again (progress is kept in the
// operation's own arguments), an Error thrown when it failed.
//
// The engine guarantees that one thread at a time attempts an operation and
// that whichever path ends it takes the completion first, so it is called
// once; the completion always runs as a thread-pool task, or, for an
// operation added through Multiplexer::AddHere, on the I/O thread acting as
// a pool worker (a watch that allows it succeeds there when displaced).
class AbstractOperation {
 public:
  virtual ~AbstractOperation() = default;

  // Set before the operation is queued, by a caller that goes on on
  // whichever thread finishes it: the I/O thread may run the completion.
  void AllowCompletionOnIoThread() { io_completion_ = true; }
  bool IoCompletionAllowed() const { return io_completion_; }

  virtual bool Run() = 0;
  // True puts the operation into its descriptor's write slot.
  virtual bool IsWrite() = 0;
  // May change between attempts (TLS).
  virtual WantedFlag GetWantedFlag() = 0;
  // Only error watches: they yield their slot to a later operation.
  virtual bool IsReplaceable() = 0;
  // Absolute; the largest time point means none. The engine only reads it.
  virtual Clock::time_point& Deadline() = 0;
  // Leaves the operation without a completion.
  virtual Completion TakeCompletion() = 0;

 private:
  bool io_completion_ = false;
};

using OperationPtr = std::shared_ptr<AbstractOperation>;

template <bool kWrite>
class BaseOperation : public AbstractOperation {
 public:
  BaseOperation(Completion&& completion, Clock::time_point deadline)
      : completion_(std::move(completion)), deadline_(deadline) {}

  bool IsWrite() override { return kWrite; }
  Clock::time_point& Deadline() override { return deadline_; }
  Completion TakeCompletion() override { return std::exchange(completion_, Completion()); }

 private:
  Completion completion_;
  Clock::time_point deadline_;
};

// A socket's Try step (a member function returning bool) bound to the socket,
// which the operation keeps alive, and the step's further arguments, held by
// value and handed to the step by reference so it can record its progress.
template <class Step, class Socket, class... Args>
class BoundCall {
 public:
  BoundCall(Step step, std::shared_ptr<Socket> socket, Args... args)
      : step_(step), socket_(std::move(socket)), args_(std::move(args)...) {}

  // `leading` goes before the bound arguments (the TLS want-write flag).
  template <class... Leading>
  bool operator()(Leading&... leading) {
    return std::apply(
        [&](Args&... args) { return std::invoke(step_, *socket_, leading..., args...); }, args_);
  }

 private:
  Step step_;
  std::shared_ptr<Socket> socket_;
  std::tuple<Args...> args_;
};

template <class Step, class Socket, class... Args>
BoundCall<Step, Socket, std::decay_t<Args>...> Bind(Step step, std::shared_ptr<Socket> socket,
                                                    Args&&... args) {
  return BoundCall<Step, Socket, std::decay_t<Args>...>(step, std::move(socket),
                                                        std::forward<Args>(args)...);
}

template <bool kWrite, WantedFlag kFlag, class Bind>
class ParameterizedOperation : public BaseOperation<kWrite> {
 public:
  ParameterizedOperation(Completion&& completion, Clock::time_point deadline, Bind&& bind)
      : BaseOperation<kWrite>(std::move(completion), deadline), bind_(std::move(bind)) {}

  bool Run() override { return bind_(); }
  WantedFlag GetWantedFlag() override { return kFlag; }
  bool IsReplaceable() override { return kFlag == kWantError; }

 private:
  Bind bind_;
};

// The step takes a want-write flag first and sets it to the readiness its
// next attempt needs (TLS).
template <bool kWrite, class Bind>
class ParameterizedMutableOperation : public BaseOperation<kWrite> {
 public:
  ParameterizedMutableOperation(Completion&& completion, Clock::time_point deadline, Bind&& bind,
                                bool want_write)
      : BaseOperation<kWrite>(std::move(completion), deadline),
        bind_(std::move(bind)),
        want_write_(want_write) {}

  bool Run() override {
    bool want_write = want_write_.load(std::memory_order_relaxed);
    const bool done = bind_(want_write);
    want_write_.store(want_write, std::memory_order_relaxed);
    return done;
  }
  WantedFlag GetWantedFlag() override {
    return want_write_.load(std::memory_order_relaxed) ? kWantWrite : kWantRead;
  }
  bool IsReplaceable() override { return false; }

 private:
  Bind bind_;
  // Set by Run on the I/O thread while an operation added for the other
  // direction reads the socket's interest mask under the unit mutex; that
  // mask is not used while this one dispatches, but the read must not race.
  std::atomic<bool> want_write_;
};

// Takes the completion out and, when there was one, posts a pool task that
// calls it with a copy of `error`.
void PostCompletion(const OperationPtr& operation, const Error& error);

// The task that calls `completion` with a copy of `error`.
std::function<void()> CompletionTask(Completion&& completion, const Error& error);

}  // namespace Vardent::Network
