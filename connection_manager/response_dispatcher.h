// The server side of one accepted connection: reads each request after its
// type id, runs its handler and writes the responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "connection_manager/answer_backlog.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/request_pass.h"
#include "connection_manager/request_task.h"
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

  // The guard of the tracker that its requests' owner waits on, held for
  // them: every request holds its dispatcher until its completion has run.
  // Set before the dispatcher is shared.
  void SetJobGuard(std::shared_ptr<FinalizedJobGuard> guard) { guard_ = std::move(guard); }
  const std::shared_ptr<FinalizedJobGuard>& GetJobGuard() const { return guard_; }

 protected:
  virtual void ReadNextRequest(const std::shared_ptr<Network::AsyncStream>& stream) = 0;
  // Shuts the stream down with `reason` the first time only.
  virtual void ShutdownConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                  const Error& reason);
  // One request from its id to its completion: its slot, its memory charge,
  // the completion and the answer's encoding, in one object.
  struct Call;
  // Called once per call, with the handler's result.
  virtual void RequestHandled(const std::shared_ptr<Call>& call, const Error& error) = 0;
  virtual bool IsStream() const = 0;

  // A request of the other kind, read while this dispatcher is alive:
  // true when it took the request and completion, to be served as if this
  // dispatcher had ended; false leaves them to be refused.
  virtual bool HandOver(std::shared_ptr<BasicRequest>& /*request*/,
                        RequestCompletion& /*completion*/) {
    return false;
  }
  // Serves a stream request on a dispatcher of its own for this
  // connection, with this one's memory and guard.
  void ServeAsStream(std::shared_ptr<BasicRequest>&& request, RequestCompletion&& completion);
  // The requests that reached ExecuteRequest and were not canceled there.
  uint64_t Started();

  // Posts the completion with `error` and shuts the connection down.
  void Fail(const RequestCompletion& completion,
            const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  AcceptorInterface* acceptor() const { return acceptor_; }

 private:
  friend class RequestPass;

  // Runs the call's handler; the call itself makes its completion run once.
  void InputReceived(const std::shared_ptr<Call>& call, const Error& error);
  // InputReceived of the call's dispatcher, for the request pass, which
  // holds the call by its pointer only.
  static void Received(const std::shared_ptr<Call>& call, const Error& error);
  // A short request refused for wanting more than the whole memory budget,
  // whose invoke id was read: it is answered before its connection closes.
  bool IsAnsweredRefusal(const Call& call) const;
  // Answers the call with `refusal`, then shuts the connection down.
  void AnswerThenClose(const std::shared_ptr<Call>& call, const Error& refusal);
  // Reads the call's fields on this thread and hands it to the request pass.
  static void Begin(const std::shared_ptr<Call>& call);
  // The slot of a completed call passes to the first waiting call, or frees.
  void ReleaseSlot();

  const std::weak_ptr<Network::AsyncStream> stream_;
  AcceptorInterface* const acceptor_;  // the connection manager; outlives its dispatchers
  std::atomic<bool> shut_down_{false};
  const std::shared_ptr<RequestMemory> memory_;
  std::shared_ptr<FinalizedJobGuard> guard_;
  std::mutex slots_mutex_;
  uint64_t free_slots_;                        // guarded by slots_mutex_
  uint64_t started_ = 0;                       // guarded by slots_mutex_
  std::deque<std::shared_ptr<Call>> waiting_;  // guarded by slots_mutex_, oldest first
};

// The request pass's entry names the call, which only the dispatcher sees.
struct RequestPass::Entry {
  std::shared_ptr<ResponseDispatcher::Call> call;
  Error error;
};

// Short requests: handlers run concurrently up to the slot count; responses
// are written in the order the handlers complete. A handler's thread encodes
// its response without a lock and queues it; one writer at a time takes
// everything queued and sends it in one gathered write (the socket splits
// it by the iovec limit), so answers that complete together leave in one
// system call. Answers queued by a thread running a pass of buffered
// requests are written when the pass ends. A response with a file region,
// or one whose encoding failed, runs its own task chain in its turn.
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
  void RequestHandled(const std::shared_ptr<Call>& call, const Error& error) override;
  bool IsStream() const override { return false; }
  // A stream request is taken when every short answer has been handled and
  // handed to the writer: a client may have read them all. It starts once
  // they are written.
  bool HandOver(std::shared_ptr<BasicRequest>& request, RequestCompletion& completion) override;

 private:
  friend class RequestPass;

  struct HandedOver {
    std::shared_ptr<BasicRequest> request;
    RequestCompletion completion;
  };

  // An encoded response; the task (or the call's tie, for one that is one
  // gather send) holds the request and every byte its pieces point into
  // until the write has finished. Completing the call completes the answer.
  struct Answer {
    std::shared_ptr<RequestTaskBase> task;  // null when the call's tie holds it
    std::shared_ptr<Call> call;
    uint64_t bytes;  // counted in the backlog until written or dropped

    // Appends the pieces of an answer that is one gather send; false,
    // appending nothing, for one that runs its own chain.
    bool AppendGatherPieces(std::vector<Network::Piece>& pieces);
  };
  struct Batch;

  // Posts an unwritten answer's completion with `error`, its `bytes` leaving
  // the backlog first.
  void PostDropped(const std::shared_ptr<Call>& call, uint64_t bytes, const Error& error);
  // Takes what is queued and writes it, or becomes idle when nothing is;
  // `done`, when given, is the writer's batch, written and completed.
  // `here`: the calling thread holds no lock, so the answers of a send
  // that finishes at once are completed on it rather than by a pool task.
  void WriteQueued(const std::shared_ptr<Network::AsyncStream>& stream, bool here,
                   std::shared_ptr<Batch> done = nullptr);
  // What is queued as a batch, or null after becoming idle. The batch and
  // its vectors are kept for their capacity, `done` or the one kept when
  // the writer last became idle, so that a busy connection's writes
  // allocate neither.
  std::shared_ptr<Batch> TakeQueued(std::shared_ptr<Batch> done);
  // At the end of the pass that queued answers: writes them unless a writer
  // already owns the send side.
  void WriteAfterPass(const std::shared_ptr<Network::AsyncStream>& stream);
  // Writes the batch from its next answer, then what is queued meanwhile,
  // for as long as the sends finish at once.
  void WriteBatch(std::shared_ptr<Batch> batch, const std::shared_ptr<Network::AsyncStream>& stream,
                  bool here);
  // Sends the run of gatherable answers from the next one in one send, or
  // the one answer that is not by its own chain; true when the send
  // finished in this call, its completion dropped.
  bool SendNext(const std::shared_ptr<Batch>& batch,
                const std::shared_ptr<Network::AsyncStream>& stream, bool here);
  // Completes the answers the write covered (all that are left, after a
  // failure): here, or posted.
  void Complete(Batch& batch, const Error& error, bool here);
  // `posted`: called by the write's posted completion rather than by the
  // caller of the write.
  void BatchWritten(const std::shared_ptr<Batch>& batch,
                    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error,
                    bool posted);

  std::mutex mutex_;
  std::vector<Answer> queued_;  // guarded by mutex_: encoded, not yet taken by the writer
  bool writing_ = false;        // guarded by mutex_: a writer owns the stream's send side
  // Guarded by mutex_: a pass will call WriteAfterPass when it ends.
  bool write_after_pass_ = false;
  Error shutdown_reason_;  // guarded by mutex_; success until the shutdown
  uint64_t handled_ = 0;   // guarded by mutex_: requests whose answer was made
  // Guarded by mutex_: a stream request that starts when the writer is idle.
  std::unique_ptr<HandedOver> handed_over_;
  // Guarded by mutex_: the writer's empty batch while it is idle.
  std::shared_ptr<Batch> idle_batch_;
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
  void RequestHandled(const std::shared_ptr<Call>& call, const Error& error) override;
  bool IsStream() const override { return true; }

 private:
  void ResponseSent(const std::shared_ptr<BasicRequest>& request, RequestCompletion&& completion,
                    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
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
