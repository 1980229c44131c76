// The request base classes and the short-request header.
//
// Short-request wire format (integers little-endian; nothing frames a
// message: the reader knows its field list from the request type id):
//   request   u64 request type id, u64 invoke id, the request fields
//   response  u32 result code, u64 invoke id, the response fields only when
//             the code is 0
// No error text travels: a failed request is answered by its 12-byte header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/exception.h"
#include "common/job.h"
#include "network/end_point.h"

namespace Vardent {

class RequestTaskBase;
class StreamTask;

using RequestCompletion = std::function<void(const Error&)>;
using RequestHandler = std::function<void(RequestCompletion)>;

// Shared between the dispatcher, its tasks and its handler, used by one of
// them at a time: the fields are read completely before the handler runs,
// and the response is written only after the completion was called.
class BasicRequest : public Job {
 public:
  BasicRequest() : Job(nullptr) {}
  ~BasicRequest() override = default;

  virtual bool IsStream() = 0;
  virtual void SetPeer(const Network::EndPoint& /*peer*/) {}
  virtual uint64_t GetType() = 0;
  // Hand a tuple of references to the fields, in wire order, to the task's
  // Process, which writes or reads them.
  virtual void VisitParameters(RequestTaskBase& /*task*/) {}
  virtual void VisitResponse(RequestTaskBase& /*task*/) {}
  // The result code that answers a failure with `code`.
  virtual uint32_t GetResultCode(uint32_t code) { return code; }
  // Each queues its header on the task; the value says whether the part's
  // fields follow.
  virtual bool WriteRequestHeader(RequestTaskBase& task) = 0;
  virtual bool ReadRequestHeader(RequestTaskBase& task) = 0;
  virtual bool WriteResponseHeader(RequestTaskBase& task) = 0;
  virtual bool Succeeded() = 0;

  // An asynchronous handler: it calls the completion once, later.
  void SetHandler(RequestHandler&& handler) {
    handler_ = std::move(handler);
    callback_ = nullptr;
  }
  // A synchronous callback: its return completes with success, a thrown
  // Error completes with it, any other exception with 0x980001.
  void SetHandler(std::function<void()>&& callback) {
    callback_ = std::move(callback);
    handler_ = nullptr;
  }
  // Leaves the request without a handler; a synchronous callback comes
  // wrapped as a handler.
  RequestHandler TakeHandler();
  // When the handler is a synchronous callback: takes it, leaving the
  // request without a handler, so that the caller runs it without the
  // wrapping. Empty otherwise.
  std::function<void()> TakeCallback() { return std::exchange(callback_, nullptr); }
  bool HasHandler() const { return static_cast<bool>(handler_) || static_cast<bool>(callback_); }

  // -1 until set: on the server before the response is written, on the
  // client from the response header.
  int32_t GetResult() const { return result_code_; }
  void SetResult(int32_t code) { result_code_ = code; }
  // Sets the result code for `error`: 0 for success, else GetResultCode of
  // its code.
  void SetResultFrom(const Error& error);

 protected:
  int32_t& ResultCodeRef() { return result_code_; }

 private:
  RequestHandler handler_;  // at most one of handler_ and callback_ is set
  std::function<void()> callback_;
  int32_t result_code_ = -1;
};

// Multiplexed with others on one connection, matched by its invoke id.
class ShortRequest : public BasicRequest {
 public:
  bool IsStream() override { return false; }
  // Type id (copied) and invoke id (in place).
  bool WriteRequestHeader(RequestTaskBase& task) override;
  // The invoke id only: the type id was read by the connection manager.
  bool ReadRequestHeader(RequestTaskBase& task) override;
  // Result code (copied) and invoke id; fields follow only for code 0.
  bool WriteResponseHeader(RequestTaskBase& task) override;
  bool Succeeded() override { return GetResult() == 0; }

  uint64_t GetInvokeId() const { return invoke_id_; }
  void SetInvokeId(uint64_t invoke_id) { invoke_id_ = invoke_id; }

 private:
  uint64_t invoke_id_ = 0;
};

template <uint64_t N, class Base>
class BaseRequestT : public Base {
 public:
  static constexpr uint64_t kType = N;
  uint64_t GetType() override { return N; }
};

// The direct base of every request class; N is its request type id.
template <uint64_t N>
class BasicRequestT : public BaseRequestT<N, ShortRequest> {};

// Base of stream requests: three handlers (before, during and after the
// stream phase) and whether a part follows the stream phase.
class ContinousRequest : public BasicRequest {
 public:
  bool IsStream() override { return true; }
  // The part that follows the stream phase; none by default.
  virtual void VisitPostStream(RequestTaskBase& /*task*/) {}

  void SetSecondHandler(RequestHandler&& handler) { second_handler_ = std::move(handler); }
  void SetThirdHandler(RequestHandler&& handler) { third_handler_ = std::move(handler); }
  RequestHandler TakeSecondHandler() { return std::exchange(second_handler_, RequestHandler()); }
  RequestHandler TakeThirdHandler() { return std::exchange(third_handler_, RequestHandler()); }

  bool HasPostStreamPart() const { return post_stream_part_ != 0; }
  void SetPostStreamPart(bool present) { post_stream_part_ = present ? 1 : 0; }

  int32_t& ResultRef() { return ResultCodeRef(); }

 private:
  RequestHandler second_handler_;
  RequestHandler third_handler_;
  uint8_t post_stream_part_ = 0;
};

class RequestStreamTask;

// A stream request: the stream phase runs its stream function.
class StreamRequest : public ContinousRequest {
 public:
  using StreamFunction = std::function<void(const std::shared_ptr<StreamTask>&)>;

  void SetStreamFunction(StreamFunction&& function) { stream_function_ = std::move(function); }
  StreamFunction TakeStreamFunction() { return std::exchange(stream_function_, StreamFunction()); }

  void SetStreamTask(const std::shared_ptr<RequestStreamTask>& task) { stream_task_ = task; }
  std::shared_ptr<RequestStreamTask> GetStreamTask() const { return stream_task_.lock(); }

 private:
  StreamFunction stream_function_;
  std::weak_ptr<RequestStreamTask> stream_task_;
};

// 0x980191 "Shutting down connection by reason {%1%}" with `cause`: what
// everything pending on a failing connection ends with.
Error MakeConnectionShutdownError(const Error& cause);

}  // namespace Vardent
