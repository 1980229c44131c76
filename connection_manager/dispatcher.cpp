// The dispatcher base, the request pipeline and the finishing of requests.
#include "connection_manager/dispatcher.h"

#include <utility>

#include "common/thread_pool.h"

namespace Vardent {

namespace {
// Refuses requests in the base class and queues them in order, with a busy flag for a write in
// progress. PopIfIdle starts a write and PopNext follows one, both through Pop. Refusals and
// shutdown failures go through PostCompletion, so these callbacks run on the pool, outside the
// pipeline owner's lock.
constexpr char kSourceFile[] = "connection_manager/dispatcher";
}  // namespace

void Dispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& /*request*/,
                                RequestCompletion&& completion) {
  PostCompletion(completion, VARDENT_ERROR(0x98001F, kSourceFile, 17, "ExecuteRequest",
                                           "Can't execute BasicRequest"));
}

void Dispatcher::ExecuteRequest(std::shared_ptr<LongRequest>&& /*request*/,
                                RequestCompletion&& completion) {
  PostCompletion(completion, VARDENT_ERROR(0x98001F, kSourceFile, 23, "ExecuteRequest",
                                           "Can't execute LongRequest"));
}

void RequestPipeline::Push(std::shared_ptr<BasicRequest> request, RequestCompletion completion) {
  if (shutdown_reason_.GetCode() != 0) {
    PostCompletion(completion, shutdown_reason_);
    return;
  }
  queue_.push_back(Entry{std::move(request), std::move(completion)});
}

bool RequestPipeline::Pop(const PopFunction& function) {
  if (queue_.empty()) return false;
  if (!function) throw std::bad_function_call();
  // The entry leaves the queue before the call, so function may itself push, and an entry whose
  // function throws is not handed out again.
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  function(std::move(entry.request), std::move(entry.completion));
  return true;
}

bool RequestPipeline::PopIfIdle(const PopFunction& function) {
  if (busy_) return false;
  // busy_ changes only after function returns, and keeps its old value if function throws.
  busy_ = Pop(function);
  return busy_;
}

bool RequestPipeline::PopNext(const PopFunction& function) {
  busy_ = Pop(function);
  return busy_;
}

void RequestPipeline::Shutdown(const Error& reason) {
  // Set before draining, so that later pushes fail; a reason with code 0 would leave Push
  // accepting.
  shutdown_reason_ = reason;
  while (Pop([&reason](std::shared_ptr<BasicRequest>&&, RequestCompletion&& completion) {
    PostCompletion(completion, reason);
  })) {
  }
}

void PostCompletion(const RequestCompletion& completion, const Error& error) {
  if (!completion) return;
  // Both are copied, as the caller's references may be gone when the task runs.
  ThreadPool::Instance()->Post([completion, error]() { completion(error); });
}

}  // namespace Vardent
