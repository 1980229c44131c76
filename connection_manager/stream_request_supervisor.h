// Stream and long requests: each occupies a connection of its own for its
// whole exchange; released connections are reused by the next request and
// closed when idle for the keep-connection time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/exception.h"
#include "common/job.h"
#include "common/mutex.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_dispatcher.h"
#include "network/end_point.h"

namespace Vardent {

// A request that is handed a connection and drives its own exchange on it,
// then gives it back through the release callback. A stored Error (set by
// whoever cancels it) refuses it.
class LongRequest : public Job {
 public:
  using ConnectionFactory = std::function<std::shared_ptr<Network::AsyncStream>()>;

  LongRequest() : Job(nullptr) {}

  // The request's exchange: called once with the completion.
  void SetHandler(RequestHandler&& handler) { handler_ = std::move(handler); }
  void SetError(const Error& error);

  // Throws the stored Error; else the connection becomes factory().
  void SetConnection(const ConnectionFactory& factory);
  // Posts the stored Error to the completion; else keeps `release` and runs
  // the handler with the completion.
  void Execute(std::function<void()>&& release, RequestCompletion&& completion);

  std::shared_ptr<Network::AsyncStream> GetConnection();
  // Gives the connection back for reuse; once.
  void Release();

 private:
  Mutex mutex_;
  // Guarded by mutex_.
  RequestHandler handler_;
  std::shared_ptr<Network::AsyncStream> connection_;
  Error error_;
  std::function<void()> release_;
};

template <class T>
class StreamRequestSupervisor;

// One connection in use by one stream request.
class StreamRequestDispatcher : public RequestDispatcher {
 public:
  using Supervisor = StreamRequestSupervisor<StreamRequestDispatcher>;

  StreamRequestDispatcher(std::weak_ptr<Supervisor> supervisor,
                          std::shared_ptr<Network::AsyncStream> stream)
      : RequestDispatcher(std::move(stream)), supervisor_(std::move(supervisor)) {}

  using Dispatcher::ExecuteRequest;
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    Send(request, completion);
  }
  void Shutdown(const Error& reason) override { OnConnectionError(reason); }

  void OnRequestSent(const std::shared_ptr<BasicRequest>& request,
                     const RequestCompletion& completion, const Error& error) override;
  void OnRequestWritten() override {}
  // Back to the supervisor's idle set, watched.
  void OnResponseDone() override;
  // Shuts the connection down once.
  void OnConnectionError(const Error& error) override;
  // Runs the stream phase.
  void OutputProcessed(const std::shared_ptr<BasicRequest>& request,
                       const RequestCompletion& completion, const Error& error) override;

 private:
  void OnStreamDone(const std::shared_ptr<StreamRequest>& request,
                    const RequestCompletion& completion, const Error& error);
  void PostStreamReceived(const std::shared_ptr<StreamRequest>& request,
                          const RequestCompletion& completion, const Error& error);
  void WritePostStream(const std::shared_ptr<StreamRequest>& request,
                       const RequestCompletion& completion);
  void ReadFinal(const std::shared_ptr<StreamRequest>& request, const RequestCompletion& completion,
                 const Error& error);
  void FinalComplete(const std::shared_ptr<StreamRequest>& request,
                     const RequestCompletion& completion, const Error& error);

  using Step = void (StreamRequestDispatcher::*)(const std::shared_ptr<StreamRequest>&,
                                                 const RequestCompletion&, const Error&);
  // Runs `task` on the connection, then `next` with its outcome.
  void Chain(const std::shared_ptr<RootTask>& task, const std::shared_ptr<StreamRequest>& request,
             const RequestCompletion& completion, Step next);
  // FailRequest when `error` is a failure; whether it was.
  bool Failed(const RequestCompletion& completion, const Error& error);

  // Whether the final part starts with a result code; set before it is read.
  bool final_with_result_code_ = false;
  std::atomic<bool> connection_failed_{false};
  const std::weak_ptr<Supervisor> supervisor_;
};

// One connection in use by one long request.
class LongRequestExecutor : public std::enable_shared_from_this<LongRequestExecutor> {
 public:
  using Supervisor = StreamRequestSupervisor<LongRequestExecutor>;

  LongRequestExecutor(std::weak_ptr<Supervisor> supervisor,
                      std::shared_ptr<Network::AsyncStream> stream)
      : stream_(std::move(stream)), supervisor_(std::move(supervisor)) {}

  void Run(const std::shared_ptr<LongRequest>& request, RequestCompletion&& completion);
  // The request no longer needs the connection.
  void Release();

 private:
  const std::shared_ptr<Network::AsyncStream> stream_;
  const std::weak_ptr<Supervisor> supervisor_;
};

// Arms the idle watch of a released `stream`: when it ends with an error, the
// supervisor (when it still exists) drops the connection.
template <class S>
void WatchReleased(const std::weak_ptr<S>& supervisor,
                   const std::shared_ptr<Network::AsyncStream>& stream) {
  stream->WaitExceptionOnWrite(
      [supervisor, weak_stream = std::weak_ptr<Network::AsyncStream>(stream)](const Error& error) {
        // Success: a write took the watch's place, the connection is in use.
        if (error.GetCode() == 0) return;
        std::shared_ptr<S> owner = supervisor.lock();
        std::shared_ptr<Network::AsyncStream> dropped = weak_stream.lock();
        if (owner != nullptr && dropped != nullptr) {
          owner->DropConnection(dropped, MakeConnectionExpiredError(error));
        }
      },
      Clock::now() + GetKeepConnectionTime());
}

// Runs every request of one endpoint on a connection of its own: a released
// one when available, else a new one. T is StreamRequestDispatcher (stream
// requests) or LongRequestExecutor (long requests).
template <class T>
class StreamRequestSupervisor : public Dispatcher {
 public:
  StreamRequestSupervisor(const Network::EndPoint& end_point, ConnectorInterface* connector)
      : end_point_(end_point), connector_(connector) {}

  using Dispatcher::ExecuteRequest;
  // Served by the variant of the request's kind; the other refuses.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override;
  void ExecuteRequest(std::shared_ptr<LongRequest>&& request,
                      RequestCompletion&& completion) override;
  // Closes the idle connections; later requests get "Shutting down".
  void Shutdown(const Error& reason) override;

  void ReleaseConnection(const std::shared_ptr<Network::AsyncStream>& stream);
  // Shuts `stream` down with `reason` unless a request has taken it again.
  void DropConnection(const std::shared_ptr<Network::AsyncStream>& stream, const Error& reason);

  size_t GetIdleCount();

 private:
  // Under mutex_: "Shutting down", or a released connection (null: none).
  bool Admit(const RequestCompletion& completion, std::shared_ptr<Network::AsyncStream>* idle);
  // False when `request` was refused or runs on a released connection; true
  // when it needs a new one.
  template <class Request>
  bool NeedsConnection(const std::shared_ptr<Request>& request, RequestCompletion& completion);
  void OnConnected(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                   const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
  void OnConnected(const std::shared_ptr<LongRequest>& request, RequestCompletion&& completion,
                   const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
  std::shared_ptr<StreamRequestSupervisor> Self() {
    return std::static_pointer_cast<StreamRequestSupervisor>(shared_from_this());
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_set<std::shared_ptr<Network::AsyncStream>> idle_;
  bool shutting_down_ = false;
  const Network::EndPoint end_point_;
  ConnectorInterface* const connector_;
};

extern template class StreamRequestSupervisor<StreamRequestDispatcher>;
extern template class StreamRequestSupervisor<LongRequestExecutor>;

}  // namespace Vardent
