// The per-connection base of the client dispatchers and the invoke ids.
#include "connection_manager/request_dispatcher.h"

#include <atomic>

#include "common/execute_safely.h"
#include "connection_manager/request_task.h"

namespace Vardent {

namespace {

// Takes a client request from sending to its handler. Send writes it and reports to OnRequestSent;
// once a result code has arrived, ResultReceived either completes the request with that code or
// reads the response fields, after which OnResponseRead runs the handler. Derived classes decide
// through the virtual calls what each outcome means for the connection.
constexpr char kSourceFile[] = "connection_manager/request_dispatcher";

std::atomic<uint64_t> g_invoke_id_counter{0};

}  // namespace

// fetch_add returns the old value, so the first id is 0 + 1 = 1. Relaxed order is enough because
// only uniqueness matters, not the order of other memory.
uint64_t NextInvokeId() { return g_invoke_id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

Error MakeConnectionExpiredError(const Error& socket_result) {
  return VARDENT_ERROR(0x980196, kSourceFile, 22, "MakeConnectionExpiredError",
                       "The connection has been expired. Socket result: %1%.", socket_result);
}

void RequestDispatcher::Send(const std::shared_ptr<BasicRequest>& request,
                             const RequestCompletion& completion) {
  std::shared_ptr<RequestTaskT<false, false>> task = MakeRequestTask<false, false>(request);
  task->BeginExecute(
      stream_, [self = SharedAs<RequestDispatcher>(), request, completion](const Error& error) {
        self->OnRequestSent(request, completion, error);
      });
}

void RequestDispatcher::ResultReceived(const std::shared_ptr<BasicRequest>& request,
                                       const RequestCompletion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    FailRequest(completion, error);
    return;
  }
  request->SetResult(static_cast<int32_t>(result_code_));
  // A non-zero code fails this request alone: no fields follow it, so the response is done and the
  // connection is not given up. The error is built before OnResponseDone, since a next header read
  // may overwrite result_code_.
  if (result_code_ != 0) {
    PostCompletion(completion,
                   Error(result_code_, 45, Trace::Text(VARDENT_STATIC_TEXT(kSourceFile)),
                         Trace::Text(VARDENT_STATIC_TEXT("ResultReceived")),
                         Trace::Text(VARDENT_STATIC_TEXT("Request result error."))));
    OnResponseDone();
    return;
  }
  std::shared_ptr<RequestTaskT<false, true>> task = MakeRequestTask<false, true>(request);
  task->BeginExecute(
      stream_, [self = SharedAs<RequestDispatcher>(), request, completion](const Error& outcome) {
        self->OnResponseRead(request, completion, outcome);
      });
}

void RequestDispatcher::OnResponseRead(const std::shared_ptr<BasicRequest>& request,
                                       const RequestCompletion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    FailRequest(completion, error);
    return;
  }
  // The next header read is armed before the caller's code runs.
  if (!request->IsStream()) OnResponseDone();
  // Taking the handler leaves the request without one, so it cannot run twice.
  RunHandler(request->TakeHandler(),
             [self = SharedAs<RequestDispatcher>(), request, completion](const Error& outcome) {
               self->OutputProcessed(request, completion, outcome);
             });
}

void RequestDispatcher::FailRequest(const RequestCompletion& completion, const Error& error) {
  // Posting first gives this request its own error before the derived class deals with the
  // connection.
  PostCompletion(completion, error);
  OnConnectionError(error);
}

}  // namespace Vardent
