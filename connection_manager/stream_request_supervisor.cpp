// Stream and long requests on connections of their own.
#include "connection_manager/stream_request_supervisor.h"

#include <type_traits>
#include <utility>

#include "common/execute_safely.h"
#include "common/result_collector.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/stream_request_task.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "connection_manager/stream_request_supervisor";

// Wraps a non-zero result code in an Error without changing the code. The caller passes its own
// line and function, because values taken here would make each such error point at this helper.
Error ResultError(uint32_t code, uint32_t line, const char* function) {
  return Error(code, line, Trace::Text(VARDENT_STATIC_TEXT(kSourceFile)), Trace::Text(function),
               Trace::Text(VARDENT_STATIC_TEXT("Request result error.")));
}

}  // namespace

// LongRequest

void LongRequest::SetError(const Error& error) {
  // A stored non-zero code is tested by the next SetConnection, which then throws it, and by the
  // next Execute, which then posts it to the completion. A handler that Execute has already taken
  // is not stopped by it.
  MutexLocker lock(&mutex_);
  error_ = error;
}

// The error test and the store happen under one lock, so SetError cannot slip in between them. The
// factory therefore runs with mutex_ held, and it is not called at all when an error is stored.
void LongRequest::SetConnection(const ConnectionFactory& factory) {
  MutexLocker lock(&mutex_);
  if (error_.GetCode() != 0) throw Error(error_);
  connection_ = factory();
}

void LongRequest::Execute(std::function<void()>&& release, RequestCompletion&& completion) {
  RequestHandler handler;
  {
    MutexLocker lock(&mutex_);
    if (error_.GetCode() != 0) {
      PostCallback(completion, error_);
      return;
    }
    // The release callback is stored before the handler starts, so a handler that calls Release
    // finds it there.
    release_ = std::move(release);
    // The handler is moved out and an empty one left behind, so the request gives up its hold on
    // whatever the handler captured.
    handler = std::exchange(handler_, RequestHandler());
  }
  // Runs after the lock is dropped, since the handler may call GetConnection or Release, and both
  // take mutex_.
  RunHandler(std::move(handler), std::move(completion));
}

// Returns a shared copy taken under the lock. It is null before the first SetConnection and also
// after a factory that returned null, so callers must test it.
std::shared_ptr<Network::AsyncStream> LongRequest::GetConnection() {
  MutexLocker lock(&mutex_);
  return connection_;
}

// Works at most once per stored callback: the exchange empties release_, so a second call finds
// nothing to run. Without that, a late repeat could put a stream back among the idle ones while
// another request is using it.
void LongRequest::Release() {
  std::function<void()> release;
  {
    MutexLocker lock(&mutex_);
    release = std::exchange(release_, std::function<void()>());
  }
  // Called outside the lock, so that the callback's work on the supervisor does not run with this
  // request's mutex held.
  if (release) release();
}

// StreamRequestDispatcher

void StreamRequestDispatcher::OnRequestSent(const std::shared_ptr<BasicRequest>& request,
                                            const RequestCompletion& completion,
                                            const Error& error) {
  if (Failed(completion, error)) return;
  result_code_ = 0;
  // The task gets the address of a member, so the dispatcher must outlive the read; the self
  // pointer captured below ensures that.
  auto task = std::make_shared<ReadCommonTask<uint32_t>>(&result_code_);
  task->BeginExecute(
      stream_, [self = SharedAs<StreamRequestDispatcher>(), request, completion](
                   const Error& outcome) { self->ResultReceived(request, completion, outcome); });
  OnRequestWritten();
}

void StreamRequestDispatcher::OnResponseDone() {
  WatchReleased(supervisor_, stream_);
  // The supervisor is held weakly, so a request may outlast it; in that case the stream is not
  // pooled and goes away with its last owner.
  if (std::shared_ptr<Supervisor> supervisor = supervisor_.lock()) {
    supervisor->ReleaseConnection(stream_);
  }
}

void StreamRequestDispatcher::OnConnectionError(const Error& error) {
  // The exchange lets the first error through and turns later ones away: with two failures in a
  // row, the stream is shut down once, with the first reason.
  if (connection_failed_.exchange(true)) return;
  stream_->Shutdown(MakeConnectionShutdownError(error));
}

// Starts the stream exchange, whose steps are linked by Chain: OnStreamDone, PostStreamReceived,
// WritePostStream, ReadFinal, FinalComplete. Each step starts one task and names its successor, so
// two tasks of the chain do not run on the stream at once.
void StreamRequestDispatcher::OutputProcessed(const std::shared_ptr<BasicRequest>& request,
                                              const RequestCompletion& completion,
                                              const Error& error) {
  if (Failed(completion, error)) return;
  auto stream_request = std::dynamic_pointer_cast<StreamRequest>(request);
  if (stream_request == nullptr) {
    FailRequest(completion, VARDENT_ERROR(0x98001F, kSourceFile, 103, "OutputProcessed",
                                          "Wrong request type."));
    return;
  }
  Chain(RequestStreamTask::Make(stream_request), stream_request, completion,
        &StreamRequestDispatcher::OnStreamDone);
}

void StreamRequestDispatcher::OnStreamDone(const std::shared_ptr<StreamRequest>& request,
                                           const RequestCompletion& completion,
                                           const Error& error) {
  if (Failed(completion, error)) return;
  Chain(std::make_shared<PostStreamRequestTaskT<false, true>>(request, true), request, completion,
        &StreamRequestDispatcher::PostStreamReceived);
}

void StreamRequestDispatcher::PostStreamReceived(const std::shared_ptr<StreamRequest>& request,
                                                 const RequestCompletion& completion,
                                                 const Error& error) {
  if (Failed(completion, error)) return;
  if (request->GetResult() != 0) {
    // The connection is neither reused nor shut: it closes with this dispatcher.
    PostCompletion(completion, ResultError(static_cast<uint32_t>(request->GetResult()), 141,
                                           "PostStreamReceived"));
    return;
  }
  // Without a post-stream part the second handler is skipped, but WritePostStream still runs; both
  // routes meet there.
  if (!request->HasPostStreamPart()) {
    WritePostStream(request, completion);
    return;
  }
  // The next write waits for the handler's outcome, so WritePostStream starts after the handler
  // has reported success.
  RunHandler(request->TakeSecondHandler(), [self = SharedAs<StreamRequestDispatcher>(), request,
                                            completion](const Error& outcome) {
    // A failed handler leaves the exchange half done, with the next part unwritten, so the stream
    // is shut down instead of being returned for reuse.
    if (outcome.GetCode() != 0) {
      PostCompletion(completion, outcome);
      self->OnConnectionError(outcome);
      return;
    }
    self->WritePostStream(request, completion);
  });
}

void StreamRequestDispatcher::WritePostStream(const std::shared_ptr<StreamRequest>& request,
                                              const RequestCompletion& completion) {
  Chain(std::make_shared<PostStreamRequestTaskT<false, false>>(request, false), request, completion,
        &StreamRequestDispatcher::ReadFinal);
}

void StreamRequestDispatcher::ReadFinal(const std::shared_ptr<StreamRequest>& request,
                                        const RequestCompletion& completion, const Error& error) {
  if (Failed(completion, error)) return;
  // Kept in a member because FinalComplete needs the same answer later, to know whether GetResult
  // is to be checked again.
  final_with_result_code_ = request->HasPostStreamPart();
  Chain(std::make_shared<FinalRequestTask<false>>(request, final_with_result_code_), request,
        completion, &StreamRequestDispatcher::FinalComplete);
}

void StreamRequestDispatcher::FinalComplete(const std::shared_ptr<StreamRequest>& request,
                                            const RequestCompletion& completion,
                                            const Error& error) {
  if (Failed(completion, error)) return;
  // The stream goes back before the result is examined, because the exchange on it has ended
  // either way. A non-zero result here fails the request but leaves the connection reusable, and
  // the third handler runs when another request may already be using the stream.
  OnResponseDone();
  if (final_with_result_code_ && request->GetResult() != 0) {
    PostCompletion(completion,
                   ResultError(static_cast<uint32_t>(request->GetResult()), 196, "FinalComplete"));
    return;
  }
  RunHandler(request->TakeThirdHandler(), completion);
}

// Starts a task and, when it ends, calls the given member with its outcome. The callback owns the
// dispatcher and the request, which keeps both alive between steps when nobody else holds them.
void StreamRequestDispatcher::Chain(const std::shared_ptr<RootTask>& task,
                                    const std::shared_ptr<StreamRequest>& request,
                                    const RequestCompletion& completion, Step next) {
  task->BeginExecute(
      stream_, [self = SharedAs<StreamRequestDispatcher>(), request, completion,
                next](const Error& outcome) { ((*self).*next)(request, completion, outcome); });
}

// Returns true once the completion has been handed to FailRequest. The caller must then return at
// once, or the request would go on and complete a second time.
bool StreamRequestDispatcher::Failed(const RequestCompletion& completion, const Error& error) {
  if (error.GetCode() == 0) return false;
  FailRequest(completion, error);
  return true;
}

// LongRequestExecutor

void LongRequestExecutor::Run(const std::shared_ptr<LongRequest>& request,
                              RequestCompletion&& completion) {
  // The callback stored in the request holds a reference to this executor, which its creator does
  // not keep. The connection is therefore returned when the request's Release is called, not when
  // the handler completes.
  request->Execute([self = shared_from_this()] { self->Release(); }, std::move(completion));
}

void LongRequestExecutor::Release() {
  WatchReleased(supervisor_, stream_);
  if (std::shared_ptr<Supervisor> supervisor = supervisor_.lock()) {
    supervisor->ReleaseConnection(stream_);
  }
}

// StreamRequestSupervisor

template <class T>
bool StreamRequestSupervisor<T>::Admit(const RequestCompletion& completion,
                                       std::shared_ptr<Network::AsyncStream>* idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the same lock that Shutdown takes to set the flag and empty idle_, so a request
  // either gets its stream before the shutdown or is refused.
  if (shutting_down_) {
    PostCompletion(completion,
                   VARDENT_ERROR(0x980009, kSourceFile, 227, "ExecuteRequest", "Shutting down"));
    return false;
  }
  // With no idle stream the output stays null, which tells NeedsConnection to ask for a new one.
  // Taking the stream out of the set gives it to this request alone.
  if (!idle_.empty()) {
    *idle = *idle_.begin();
    idle_.erase(idle_.begin());
  }
  return true;
}

// True means the caller must connect and still owns the completion. False means the request has
// been dealt with, either refused by Admit or started on an idle stream, and the completion may
// have been moved from.
template <class T>
template <class Request>
bool StreamRequestSupervisor<T>::NeedsConnection(const std::shared_ptr<Request>& request,
                                                 RequestCompletion& completion) {
  std::shared_ptr<Network::AsyncStream> idle;
  if (!Admit(completion, &idle)) return false;
  if (idle == nullptr) return true;
  // Admit has released mutex_ by now. That matters because OnConnected may call ReleaseConnection,
  // which locks the same non-recursive mutex.
  OnConnected(request, std::move(completion), idle, Success());
  return false;
}

template <class T>
void StreamRequestSupervisor<T>::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                                RequestCompletion&& completion) {
  // Each instantiation serves one kind of request itself and passes the other kind to the base
  // class.
  if constexpr (!std::is_same_v<T, StreamRequestDispatcher>) {
    Dispatcher::ExecuteRequest(std::move(request), std::move(completion));
  } else {
    if (!NeedsConnection(request, completion)) return;
    try {
      // The lambda copies the completion instead of moving it, so the catch block can still report
      // an error thrown by Connect.
      connector_->Connect(end_point_, [self = Self(), request, completion](
                                          const std::shared_ptr<Network::AsyncStream>& stream,
                                          const Error& error) mutable {
        // New streams are wrapped here, while idle ones arrive already wrapped. A null stream is
        // passed on as null so that OnConnected can still detect it.
        self->OnConnected(request, std::move(completion),
                          stream == nullptr ? stream : std::make_shared<BufferedStream>(stream),
                          error);
      });
    } catch (const Error& error) {
      PostCompletion(completion, error);
    }
  }
}

template <class T>
void StreamRequestSupervisor<T>::ExecuteRequest(std::shared_ptr<LongRequest>&& request,
                                                RequestCompletion&& completion) {
  if constexpr (!std::is_same_v<T, LongRequestExecutor>) {
    Dispatcher::ExecuteRequest(std::move(request), std::move(completion));
  } else {
    if (!NeedsConnection(request, completion)) return;
    // A stored Error is thrown to the caller before anything connects.
    request->SetConnection([&] {
      try {
        // What Connect returns is stored in the request straight away, so GetConnection has it
        // while connecting; OnConnected later replaces it with the connected stream.
        return connector_->Connect(
            end_point_,
            [self = Self(), request, completion](
                const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) mutable {
              self->OnConnected(request, std::move(completion), stream, error);
            });
      } catch (const Error& error) {
        PostCompletion(completion, error);
        return std::shared_ptr<Network::AsyncStream>();
      }
    });
  }
}

template <class T>
void StreamRequestSupervisor<T>::OnConnected(const std::shared_ptr<BasicRequest>& request,
                                             RequestCompletion&& completion,
                                             const std::shared_ptr<Network::AsyncStream>& stream,
                                             const Error& error) {
  if (error.GetCode() != 0 || stream == nullptr) {
    PostCompletion(completion, error);
    return;
  }
  // The explicit instantiations below generate this overload for both values of T, so the branch
  // keeps the dispatcher from being paired with the wrong supervisor type.
  if constexpr (std::is_same_v<T, StreamRequestDispatcher>) {
    auto dispatcher = std::make_shared<StreamRequestDispatcher>(Self(), stream);
    dispatcher->ExecuteRequest(std::shared_ptr<BasicRequest>(request), std::move(completion));
  }
}

template <class T>
void StreamRequestSupervisor<T>::OnConnected(const std::shared_ptr<LongRequest>& request,
                                             RequestCompletion&& completion,
                                             const std::shared_ptr<Network::AsyncStream>& stream,
                                             const Error& error) {
  if (error.GetCode() != 0 || stream == nullptr) {
    PostCompletion(completion, error);
    return;
  }
  if constexpr (std::is_same_v<T, LongRequestExecutor>) {
    // SetConnection throws if SetError was called while connecting. Turning that into a value lets
    // the error reach the completion instead of escaping into the connector's callback.
    const Error refused = CallSafely([&] { request->SetConnection([&] { return stream; }); });
    if (refused.GetCode() != 0) {
      // Cancelled meanwhile: the connection is still good for the next one.
      WatchReleased(std::weak_ptr<StreamRequestSupervisor>(Self()), stream);
      ReleaseConnection(stream);
      PostCompletion(completion, refused);
      return;
    }
    std::make_shared<LongRequestExecutor>(Self(), stream)->Run(request, std::move(completion));
  }
}

template <class T>
void StreamRequestSupervisor<T>::Shutdown(const Error& reason) {
  std::unordered_set<std::shared_ptr<Network::AsyncStream>> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    // The set is swapped out so that streams are shut down without the lock; a call to
    // DropConnection made meanwhile neither blocks nor finds the stream. Streams in use are not in
    // the set and are not touched.
    idle.swap(idle_);
  }
  for (const auto& stream : idle) stream->Shutdown(reason);
}

template <class T>
void StreamRequestSupervisor<T>::ReleaseConnection(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are compared by pointer, so releasing the same stream twice leaves one entry.
  idle_.insert(stream);
}

template <class T>
void StreamRequestSupervisor<T>::DropConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                                const Error& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero erased means that a request or Shutdown has already taken the stream, so it is no
    // longer this method's to close.
    if (idle_.erase(stream) == 0) return;
  }
  stream->Shutdown(reason);
}

template <class T>
size_t StreamRequestSupervisor<T>::GetIdleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

// The template bodies live in this source file, so another T would need its own instantiation here
// to link.
template class StreamRequestSupervisor<StreamRequestDispatcher>;
template class StreamRequestSupervisor<LongRequestExecutor>;

}  // namespace Vardent
