// The short-request supervisor and its states.
#include "connection_manager/short_request_supervisor.h"

#include <utility>

#include "common/execute_safely.h"
#include "connection_manager/buffered_stream.h"

namespace Vardent {

namespace {
constexpr char kSourceFile[] = "connection_manager/short_request_supervisor";
}  // namespace

// Holds the supervisor weakly; S is the state class itself.
template <class S, class Base>
class ShortRequestSupervisor::StateBase : public Base {
 public:
  template <class... Args>
  explicit StateBase(std::weak_ptr<ShortRequestSupervisor> supervisor, Args&&... args)
      : Base(std::forward<Args>(args)...), supervisor_(std::move(supervisor)) {}

 protected:
  // Runs `function` under the supervisor's mutex when this is still its
  // state; false when the supervisor is gone or the state was replaced.
  template <class Function>
  bool RunIfCurrent(Function&& function) {
    std::shared_ptr<ShortRequestSupervisor> supervisor = supervisor_.lock();
    if (supervisor == nullptr) return false;
    std::lock_guard<std::mutex> lock(supervisor->mutex_);
    if (supervisor->current_.get() != static_cast<Dispatcher*>(this)) return false;
    function(*supervisor);
    return true;
  }

  std::shared_ptr<S> Self() { return std::static_pointer_cast<S>(this->shared_from_this()); }

  const std::weak_ptr<ShortRequestSupervisor> supervisor_;
};

// No connection and no request.
class ShortRequestSupervisor::DisconnectedState : public StateBase<DisconnectedState, Dispatcher> {
 public:
  using StateBase::StateBase;
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    auto pipeline = std::make_unique<RequestPipeline>();
    pipeline->Push(request, completion);
    supervisor_.lock()->EnterConnecting(std::move(pipeline));
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& /*reason*/) override {}
};

// Terminal: everything completes with the reason.
class ShortRequestSupervisor::ShutdownState : public StateBase<ShutdownState, Dispatcher> {
 public:
  ShutdownState(std::weak_ptr<ShortRequestSupervisor> supervisor, const Error& reason)
      : StateBase(std::move(supervisor)), reason_(reason) {}
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& /*request*/,
                      RequestCompletion&& completion) override {
    PostCompletion(completion, reason_);
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& /*reason*/) override {}

 private:
  const Error reason_;
};

// A connect in flight; requests queue in the pipeline.
class ShortRequestSupervisor::ConnectingState : public StateBase<ConnectingState, Dispatcher> {
 public:
  ConnectingState(std::weak_ptr<ShortRequestSupervisor> supervisor,
                  std::unique_ptr<RequestPipeline> pipeline)
      : StateBase(std::move(supervisor)), pipeline_(std::move(pipeline)) {}

  // Under the supervisor's mutex, right after the state was entered.
  void Begin(ShortRequestSupervisor& supervisor) {
    try {
      supervisor.connector_->Connect(
          supervisor.end_point_,
          [self = Self()](const std::shared_ptr<Network::AsyncStream>& stream,
                          const Error& error) { self->OnConnectedThunk(stream, error); });
    } catch (const Error& error) {
      // The manager stops: no connection will come, so nothing may wait for one.
      pipeline_->Shutdown(error);
      supervisor.Enter(std::make_shared<DisconnectedState>(supervisor_));
    }
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    pipeline_->Push(request, completion);
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& reason) override {
    pipeline_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
  }

 private:
  void OnConnectedThunk(const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
    const bool ran = RunIfCurrent([&](ShortRequestSupervisor& supervisor) {
      OnConnected(supervisor, stream, error);
    });
    if (!ran && error.GetCode() == 0 && stream != nullptr) {
      stream->Shutdown(VARDENT_ERROR(0x980009, kSourceFile, 105, "OnConnectedThunk",
                                     "The service is shutting down."));
    }
  }

  void OnConnected(ShortRequestSupervisor& supervisor,
                   const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
    if (error.GetCode() != 0 || stream == nullptr) {
      pipeline_->Shutdown(error);
      supervisor.Enter(std::make_shared<DisconnectedState>(supervisor_));
      return;
    }
    std::shared_ptr<Network::AsyncStream> buffered = std::make_shared<BufferedStream>(stream);
    if (pipeline_->IsEmpty()) {
      supervisor.EnterIdle(std::move(buffered));
    } else {
      supervisor.EnterConnected(std::move(buffered), std::move(pipeline_));
    }
  }

  std::unique_ptr<RequestPipeline> pipeline_;
};

// A connection without requests, watched until the keep-connection time ends.
class ShortRequestSupervisor::IdleState : public StateBase<IdleState, Dispatcher> {
 public:
  IdleState(std::weak_ptr<ShortRequestSupervisor> supervisor,
            std::shared_ptr<Network::AsyncStream> stream)
      : StateBase(std::move(supervisor)), stream_(std::move(stream)) {}

  void Begin() {
    const Clock::time_point deadline = Clock::now() + GetKeepConnectionTime();
    stream_->WaitExceptionOnWrite(
        [self = Self()](const Error& error) { self->OnExpiredThunk(error); }, deadline);
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    auto pipeline = std::make_unique<RequestPipeline>();
    pipeline->Push(request, completion);
    supervisor_.lock()->EnterConnected(stream_, std::move(pipeline));
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& reason) override {
    stream_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
  }

 private:
  void OnExpiredThunk(const Error& error) {
    // Success: a write took the watch's place, the connection is in use.
    if (error.GetCode() == 0) return;
    RunIfCurrent([&](ShortRequestSupervisor& supervisor) {
      stream_->Shutdown(MakeConnectionExpiredError(error));
      supervisor.Enter(std::make_shared<DisconnectedState>(supervisor_));
    });
  }

  const std::shared_ptr<Network::AsyncStream> stream_;
};

// The connected, busy state: requests are written one after another without
// waiting for answers; one response-header read is outstanding while
// anything is pending or queued.
class ShortRequestSupervisor::ShortRequestDispatcher
    : public StateBase<ShortRequestDispatcher, RequestDispatcher> {
 public:
  ShortRequestDispatcher(std::weak_ptr<ShortRequestSupervisor> supervisor,
                         std::shared_ptr<Network::AsyncStream> stream,
                         std::unique_ptr<RequestPipeline> pipeline)
      : StateBase(std::move(supervisor), std::move(stream)), pipeline_(std::move(pipeline)) {}

  // Under the supervisor's mutex, right after the state was entered with at
  // least one queued request.
  void Start() {
    ReadNextResponse();
    pipeline_->PopIfIdle(SendFunction());
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    pipeline_->Push(request, completion);
    pipeline_->PopIfIdle(SendFunction());
  }
  using Dispatcher::ExecuteRequest;

  void Shutdown(const Error& reason) override {
    FailPending(reason);
    pipeline_->Shutdown(reason);
    stream_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
  }

  void Send(const std::shared_ptr<BasicRequest>& request,
            const RequestCompletion& completion) override {
    // The supervisor admits short requests only.
    auto* short_request = static_cast<ShortRequest*>(request.get());
    const uint64_t id = NextInvokeId();
    short_request->SetInvokeId(id);
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending_.emplace(id, Pending{request, completion});
    }
    RequestDispatcher::Send(request, RequestCompletion());
  }

  void OnRequestSent(const std::shared_ptr<BasicRequest>& /*request*/,
                     const RequestCompletion& /*completion*/, const Error& error) override {
    if (error.GetCode() == 0) {
      OnRequestWritten();
    } else {
      OnConnectionError(error);
    }
  }

  void OnRequestWritten() override {
    RunIfCurrent([this](ShortRequestSupervisor&) { pipeline_->PopNext(SendFunction()); });
  }

  void OnResponseDone() override {
    RunIfCurrent([this](ShortRequestSupervisor& supervisor) { ReadNextResponse(supervisor); });
  }

  void OnConnectionError(const Error& error) override {
    RunIfCurrent([&](ShortRequestSupervisor& supervisor) {
      FailPending(error);
      stream_->Shutdown(MakeConnectionShutdownError(error));
      pipeline_->ClearBusy();
      supervisor.EnterConnecting(std::move(pipeline_));
    });
  }

  void OutputProcessed(const std::shared_ptr<BasicRequest>& /*request*/,
                       const RequestCompletion& completion, const Error& error) override {
    ExecuteSafely([&] {
      if (completion) completion(error);
    });
  }

 private:
  struct Pending {
    std::shared_ptr<BasicRequest> request;
    RequestCompletion completion;
  };

  RequestPipeline::PopFunction SendFunction() {
    return [this](std::shared_ptr<BasicRequest>&& request, RequestCompletion&& completion) {
      Send(request, completion);
    };
  }

  void ReadNextResponse() { ReadNextResponse(*supervisor_.lock()); }
  // Under the supervisor's mutex.
  void ReadNextResponse(ShortRequestSupervisor& supervisor) {
    bool pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending = !pending_.empty();
    }
    if (!pending && pipeline_->IsEmpty()) {
      supervisor.EnterIdle(stream_);
      return;
    }
    result_code_ = 0;
    invoke_id_read_ = 0;
    auto task = std::make_shared<ReadCommonPairTask<uint32_t, uint64_t>>(&result_code_,
                                                                         &invoke_id_read_);
    task->BeginExecute(stream_, [self = Self()](const Error& error) { self->OnResponse(error); });
  }

  void OnResponse(const Error& error) {
    if (error.GetCode() != 0) {
      OnConnectionError(error);
      return;
    }
    Pending found;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(invoke_id_read_);
      if (it == pending_.end()) {
        found.request = nullptr;
      } else {
        found = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (found.request == nullptr) {
      OnConnectionError(
          VARDENT_ERROR(0x980191, kSourceFile, 283, "OnResponse", "Unknown invoke id received."));
      return;
    }
    ResultReceived(found.request, found.completion, Success());
  }

  // Every pending request fails with `error`, oldest first.
  void FailPending(const Error& error) {
    std::map<uint64_t, Pending> failed;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      failed.swap(pending_);
    }
    for (auto& [id, entry] : failed) PostCompletion(entry.completion, error);
  }

  uint64_t invoke_id_read_ = 0;  // target of the invoke-id read
  std::mutex pending_mutex_;
  std::map<uint64_t, Pending> pending_;  // guarded by pending_mutex_
  // Under the supervisor's mutex while this is its state.
  std::unique_ptr<RequestPipeline> pipeline_;
};

std::shared_ptr<ShortRequestSupervisor> ShortRequestSupervisor::Create(
    const Network::EndPoint& end_point, ConnectorInterface* connector) {
  auto supervisor = std::make_shared<ShortRequestSupervisor>(end_point, connector);
  supervisor->current_ = std::make_shared<DisconnectedState>(supervisor);
  return supervisor;
}

void ShortRequestSupervisor::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                            RequestCompletion&& completion) {
  if (dynamic_cast<ShortRequest*>(request.get()) == nullptr) {
    // Not framed by invoke id: it cannot share the connection.
    PostCompletion(completion, VARDENT_ERROR(0x98001F, kSourceFile, 330, "ExecuteRequest",
                                             "Can't execute BasicRequest"));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Dispatcher> state = current_;
  state->ExecuteRequest(std::move(request), std::move(completion));
}

void ShortRequestSupervisor::Shutdown(const Error& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Dispatcher> state = current_;
  state->Shutdown(reason);
}

ShortRequestSupervisor::State ShortRequestSupervisor::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  Dispatcher* state = current_.get();
  if (dynamic_cast<ConnectingState*>(state) != nullptr) return State::kConnecting;
  if (dynamic_cast<IdleState*>(state) != nullptr) return State::kIdle;
  if (dynamic_cast<ShortRequestDispatcher*>(state) != nullptr) return State::kConnected;
  if (dynamic_cast<ShutdownState*>(state) != nullptr) return State::kShutdown;
  return State::kDisconnected;
}

void ShortRequestSupervisor::EnterConnecting(std::unique_ptr<RequestPipeline> pipeline) {
  auto state = std::make_shared<ConnectingState>(
      std::static_pointer_cast<ShortRequestSupervisor>(shared_from_this()), std::move(pipeline));
  Enter(state);
  state->Begin(*this);
}

void ShortRequestSupervisor::EnterIdle(std::shared_ptr<Network::AsyncStream> stream) {
  auto state = std::make_shared<IdleState>(
      std::static_pointer_cast<ShortRequestSupervisor>(shared_from_this()), std::move(stream));
  Enter(state);
  state->Begin();
}

void ShortRequestSupervisor::EnterConnected(std::shared_ptr<Network::AsyncStream> stream,
                                            std::unique_ptr<RequestPipeline> pipeline) {
  auto state = std::make_shared<ShortRequestDispatcher>(
      std::static_pointer_cast<ShortRequestSupervisor>(shared_from_this()), std::move(stream),
      std::move(pipeline));
  Enter(state);
  state->Start();
}

}  // namespace Vardent
