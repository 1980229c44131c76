// The server side of one accepted connection: reads each request after its
// type id, runs its handler and writes the responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/semaphore.h"
#include "connection_manager/answer_backlog.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/task.h"
#include "network/async_stream.h"

namespace Vardent {

// Reads the next request of a connection.
class AcceptorInterface {
 public:
  virtual ~AcceptorInterface() = default;
  // Starts the read of the connection's next request id; `dispatcher` is the
  // connection's response dispatcher while requests of it are in progress.
  virtual void StartReading(const std::shared_ptr<Network::AsyncStream>& stream,
                            const std::weak_ptr<Dispatcher>& dispatcher) = 0;
};

// Reads a request's invoke id and fields once a slot is free, asks the
// acceptor to read the next request id, then runs the handler. The first
// transfer failure shuts the connection down, once. Lives only while work of
// its connection holds it; the request-id read holds it weakly.
class ResponseDispatcher : public Dispatcher {
 public:
  // Requests are charged to `memory` while read and handled (null: not
  // charged).
  ResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                     AcceptorInterface* acceptor, uint64_t slots,
                     std::shared_ptr<RequestMemory> memory = nullptr);

  // Answers 0x980009 "Canceled." when the stream is gone or shut down.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override;
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& reason) override;

 protected:
  virtual void ReadNextRequest(const std::shared_ptr<Network::AsyncStream>& stream) = 0;
  // Shuts the stream down with `reason` the first time only.
  virtual void ShutdownConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                  const Error& reason);
  virtual void RequestHandled(const std::shared_ptr<BasicRequest>& request,
                              RequestCompletion&& completion,
                              const std::shared_ptr<Network::AsyncStream>& stream,
                              const Error& error) = 0;
  virtual void ResponseSent(const std::shared_ptr<BasicRequest>& request,
                            RequestCompletion&& completion,
                            const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) = 0;
  virtual bool IsStream() const = 0;

  // Writes the result code, invoke id and (for code 0) the response fields.
  void SendResponse(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                    const std::shared_ptr<Network::AsyncStream>& stream);
  // Posts the completion with `error` and shuts the connection down.
  void Fail(const RequestCompletion& completion,
            const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  AcceptorInterface* acceptor() const { return acceptor_; }

 private:
  void InputReceived(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                     const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  const std::weak_ptr<Network::AsyncStream> stream_;
  AcceptorInterface* const acceptor_;  // the connection manager; outlives its dispatchers
  std::atomic<bool> shut_down_{false};
  const std::shared_ptr<Async::Semaphore> slots_;
  const std::shared_ptr<RequestMemory> memory_;
};

// Short requests: handlers run concurrently up to the slot count; responses
// are written one at a time, in the order the handlers complete.
class ShortResponseDispatcher : public ResponseDispatcher {
 public:
  // Holds the next read while the unwritten answers exceed `answer_bound`
  // bytes (0: no bound).
  ShortResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                          AcceptorInterface* acceptor, uint64_t slots,
                          std::shared_ptr<RequestMemory> memory = nullptr,
                          uint64_t answer_bound = 0);

 protected:
  void ReadNextRequest(const std::shared_ptr<Network::AsyncStream>& stream) override;
  // Fails every waiting response first.
  void ShutdownConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                          const Error& reason) override;
  void RequestHandled(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                      const std::shared_ptr<Network::AsyncStream>& stream,
                      const Error& error) override;
  void ResponseSent(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                    const std::shared_ptr<Network::AsyncStream>& stream,
                    const Error& error) override;
  bool IsStream() const override { return false; }

 private:
  std::mutex mutex_;
  RequestPipeline responses_;  // guarded by mutex_
  const std::shared_ptr<AnswerBacklog> backlog_;  // null without a bound
};

// Stream requests: the response, the stream phase, the post-stream exchange
// and the final part, each after a handler of its own; the next request id
// is read only at the end.
class StreamResponseDispatcher : public ResponseDispatcher {
 public:
  using ResponseDispatcher::ResponseDispatcher;

 protected:
  void ReadNextRequest(const std::shared_ptr<Network::AsyncStream>& stream) override;
  void RequestHandled(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                      const std::shared_ptr<Network::AsyncStream>& stream,
                      const Error& error) override;
  void ResponseSent(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                    const std::shared_ptr<Network::AsyncStream>& stream,
                    const Error& error) override;
  bool IsStream() const override { return true; }

 private:
  struct Run;
  using Step = void (StreamResponseDispatcher::*)(const std::shared_ptr<Run>&);
  // Runs `task` on the stream; its failure fails the request, its success
  // goes on with `next`.
  void Then(const std::shared_ptr<Run>& run, const std::shared_ptr<RootTask>& task, Step next);
  void StreamDone(const std::shared_ptr<Run>& run);
  void PostStreamWritten(const std::shared_ptr<Run>& run);
  void PostStreamRead(const std::shared_ptr<Run>& run);
  void Finish(const std::shared_ptr<Run>& run);
};

// A stream or short dispatcher of `stream` with `slots` requests at once.
std::shared_ptr<ResponseDispatcher> MakeResponseDispatcher(
    bool stream_requests, const std::shared_ptr<Network::AsyncStream>& stream,
    AcceptorInterface* acceptor, uint64_t slots, std::shared_ptr<RequestMemory> memory = nullptr,
    uint64_t answer_bound = 0);

}  // namespace Vardent
