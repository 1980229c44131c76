// Handlers, result codes and the short-request header.
#include "connection_manager/request.h"

#include <tuple>
#include <utility>

#include "connection_manager/request_task.h"

namespace Vardent {

namespace {
// Hands a request's handler over for one run, turns errors into result codes and queues the
// short-request headers, whose return values tell the caller whether fields follow.
constexpr char kSourceFile[] = "connection_manager/request";
}  // namespace

RequestHandler BasicRequest::TakeHandler() {
  if (!callback_) return std::exchange(handler_, RequestHandler());
  // The callback moves into the wrapper, and the completion runs after it returns or throws, with
  // the caught error.
  return [callback = TakeCallback()](RequestCompletion completion) {
    const Error error = CatchAll(callback);
    completion(error);
  };
}

void BasicRequest::SetResultFrom(const Error& error) {
  result_code_ = error.GetCode() == 0 ? 0 : static_cast<int32_t>(GetResultCode(error.GetCode()));
}

bool ShortRequest::WriteRequestHeader(RequestTaskBase& task) {
  SendTieTask& tie = task.GetSendTie();
  const uint64_t type = GetType();
  // The local type is gone before the queued write need run, so it is copied; invoke_id_ is a
  // member and must stay unchanged until sent.
  tie.WriteCopy(ConstBuffer(&type, sizeof(type)));
  tie.Write(invoke_id_);
  return true;
}

bool ShortRequest::ReadRequestHeader(RequestTaskBase& task) {
  task.Read(std::tie(invoke_id_));
  return true;
}

bool ShortRequest::WriteResponseHeader(RequestTaskBase& task) {
  SendTieTask& tie = task.GetSendTie();
  const uint32_t code = static_cast<uint32_t>(GetResult());
  tie.WriteCopy(ConstBuffer(&code, sizeof(code)));
  tie.Write(invoke_id_);
  // Any non-zero result suppresses the fields, including the initial -1, which travels as
  // 0xFFFFFFFF.
  return GetResult() == 0;
}

Error MakeConnectionShutdownError(const Error& cause) {
  return VARDENT_ERROR(0x980191, kSourceFile, 49, "MakeConnectionShutdownError",
                       "Shutting down connection by reason {%1%}", cause);
}

}  // namespace Vardent
