// The base of everything that carries requests over a connection, the queue
// in which requests wait for their turn, and how a request is finished.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "common/exception.h"
#include "common/execute_safely.h"
#include "connection_manager/request.h"
#include "connection_manager/task.h"

namespace Vardent {

class LongRequest;

// Serves short requests, long requests, or both; the base refuses both kinds
// through the completion (0x98001F), asynchronously, and drops the request.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  virtual ~Dispatcher() = default;
  virtual void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                              RequestCompletion&& completion);
  virtual void ExecuteRequest(std::shared_ptr<LongRequest>&& request,
                              RequestCompletion&& completion);
  // Stops using the connections and fails what waits, with `reason`.
  virtual void Shutdown(const Error& reason) = 0;
};

// Requests waiting for their turn on a connection, oldest first. No lock of
// its own: every operation runs under the lock of the object that holds the
// pipeline at the time. Moved between owners, never copied.
class RequestPipeline {
 public:
  using PopFunction = std::function<void(std::shared_ptr<BasicRequest>&&, RequestCompletion&&)>;

  RequestPipeline() = default;
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // After Shutdown, posts the completion with the shutdown reason instead.
  // Taken by value: a completion moved in is not copied (a copy of a
  // completion that wraps another allocates for each).
  void Push(std::shared_ptr<BasicRequest> request, RequestCompletion completion);
  bool IsEmpty() const { return queue_.empty(); }
  size_t Size() const { return queue_.size(); }
  // Hands the oldest entry to `function` (not empty: std::bad_function_call);
  // false when none is queued.
  bool Pop(const PopFunction& function);
  // Pops only when no write is in progress; the pipeline is busy afterwards
  // exactly when an entry was popped.
  bool PopIfIdle(const PopFunction& function);
  // After the previous write finished: pops the next entry, or becomes idle.
  bool PopNext(const PopFunction& function);
  // The connection fed by the pipeline was abandoned.
  void ClearBusy() { busy_ = false; }
  // Completes every waiting request with `reason`, oldest first, each posted;
  // nothing is accepted any more.
  void Shutdown(const Error& reason);

  bool IsBusy() const { return busy_; }

 private:
  struct Entry {
    std::shared_ptr<BasicRequest> request;
    RequestCompletion completion;
  };

  std::deque<Entry> queue_;
  bool busy_ = false;
  Error shutdown_reason_;  // success until Shutdown
};

// Posts completion(error) to the thread pool; an empty completion is ignored.
void PostCompletion(const RequestCompletion& completion, const Error& error);

// Calls `handler` with a completion that calls `Target::Run(target, error)`;
// the handler then owns it. Without a handler, or when the handler throws
// (an Error as it is, any other exception as 0x980001), it runs here at
// once, never throwing. A handler may throw after it has called the
// completion: Run must act on its first call only. For an object that
// already lives as long as its request and keeps that flag itself, so that
// no object is made to run the completion once.
template <class Target>
void RunHandlerOn(RequestHandler handler, const std::shared_ptr<Target>& target) {
  if (!handler) {
    ExecuteSafely([&target] { Target::Run(target, Success()); });
    return;
  }
  const Error error = CatchAll([&handler, &target] {
    handler([target](const Error& result) { Target::Run(target, result); });
  });
  if (error.GetCode() != 0) ExecuteSafely([&target, &error] { Target::Run(target, error); });
}

// Calls `handler` with `completion`; the handler then owns it. Without a
// handler, or when the handler throws (an Error as it is, any other
// exception as 0x980001), the completion runs here at once, never throwing.
// The completion is kept as given, inside the one object that makes it run
// once, not first wrapped in a function of its own.
template <class Completion>
void RunHandler(RequestHandler handler, Completion completion) {
  if (!handler) {
    ExecuteSafely([&completion] { completion(Success()); });
    return;
  }
  struct Once {
    explicit Once(Completion&& given) : completion(std::move(given)) {}
    Completion completion;
    std::atomic<bool> called{false};
    static void Run(const std::shared_ptr<Once>& once, const Error& error) {
      if (!once->called.exchange(true)) once->completion(error);
    }
  };
  RunHandlerOn(std::move(handler), std::make_shared<Once>(std::move(completion)));
}

}  // namespace Vardent
