// Library support for stream requests: the stream phase and the parts that
// follow it, optionally preceded by a 4-byte result code.
#pragma once

#include <memory>

#include "connection_manager/request_task.h"

namespace Vardent {

template <bool kResponse>
class PostStreamTaskBaseT : public RequestTaskBase {
 public:
  using RequestTaskBase::RequestTaskBase;
};

// With the result-code flag, the server sends the request's result code and
// the client receives it first; a code other than 0 ends the part without
// values. Then the request's post-stream visitor queues the values, and the
// request records whether any were queued.
template <class Base, bool kServer>
class StreamRequestTaskMixin : public Base {
 public:
  StreamRequestTaskMixin(std::shared_ptr<ContinousRequest> request, bool with_result_code)
      : Base(request), request_(std::move(request)), with_result_code_(with_result_code) {}

  void Start() override {
    if (!with_result_code_) {
      RunValues();
      return;
    }
    const MutableBuffer code(&request_->ResultRef(), sizeof(int32_t));
    if constexpr (kServer) {
      this->BeginSend(Network::MakeBuffers(ConstBuffer(code)), true);
    } else {
      this->BeginReceive(code, true);
    }
  }
  void Continue() override {
    if (request_->GetResult() != 0) {
      this->Finish(Success());
      return;
    }
    RunValues();
  }

 private:
  void RunValues() {
    request_->VisitPostStream(*this);
    request_->SetPostStreamPart(!this->IsEmpty());
    if (this->IsEmpty()) {
      this->Finish(Success());
      return;
    }
    RequestTaskBase::Start();
  }

  std::shared_ptr<ContinousRequest> request_;
  bool with_result_code_;
};

template <bool kServer, bool kResponse>
class PostStreamRequestTaskT
    : public StreamRequestTaskMixin<PostStreamTaskBaseT<kResponse>, kServer> {
 public:
  using StreamRequestTaskMixin<PostStreamTaskBaseT<kResponse>, kServer>::StreamRequestTaskMixin;
  bool IsOutput() const override { return kServer == kResponse; }
};

template <bool kServer>
class FinalRequestTask : public StreamRequestTaskMixin<RequestTaskBase, kServer> {
 public:
  using StreamRequestTaskMixin<RequestTaskBase, kServer>::StreamRequestTaskMixin;
  bool IsOutput() const override { return kServer; }
};

// The stream phase of a stream request: runs the stream function taken out
// of the request. Request and task know each other weakly.
class RequestStreamTask : public StreamTask {
 public:
  // Takes the request's stream function and registers the task with it.
  static std::shared_ptr<RequestStreamTask> Make(const std::shared_ptr<StreamRequest>& request);

  explicit RequestStreamTask(const std::shared_ptr<StreamRequest>& request)
      : request_(request), function_(request->TakeStreamFunction()) {}

  StreamFunction GetStreamFunction() override { return std::move(function_); }
  std::shared_ptr<StreamRequest> GetRequest() const { return request_.lock(); }

 private:
  std::weak_ptr<StreamRequest> request_;
  StreamFunction function_;
};

}  // namespace Vardent
