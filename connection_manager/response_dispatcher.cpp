// The response dispatchers of accepted connections.
#include "connection_manager/response_dispatcher.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/deferred_calls.h"
#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/field_limits.h"
#include "connection_manager/request_task.h"
#include "connection_manager/stream_request_task.h"
#include "connection_manager/task.h"
#include "network/buffers.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "connection_manager/response_dispatcher";

}  // namespace

ResponseDispatcher::ResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                                       AcceptorInterface* acceptor, uint64_t slots,
                                       std::shared_ptr<RequestMemory> memory)
    : stream_(stream), acceptor_(acceptor), memory_(std::move(memory)), free_slots_(slots) {}

struct ResponseDispatcher::Call {
  Call(std::shared_ptr<ResponseDispatcher> owner, std::shared_ptr<BasicRequest>&& taken,
       std::shared_ptr<Network::AsyncStream>&& read_from, RequestCompletion&& done)
      : dispatcher(std::move(owner)),
        request(std::move(taken)),
        stream(std::move(read_from)),
        completion(std::move(done)) {
    // Held until the request is done with, its answer written.
    if (dispatcher->memory_ != nullptr) charge.emplace(dispatcher->memory_);
  }

  // The completion first, so it runs before the slot passes on; a failing
  // completion still frees the slot. Only the first call has an effect.
  void Complete(const Error& error) {
    if (called.exchange(true, std::memory_order_acq_rel)) return;
    RequestCompletion taken = std::move(completion);
    if (taken) ExecuteSafely([&taken, &error] { taken(error); });
    ExecuteSafely([this] { dispatcher->ReleaseSlot(); });
  }
  static RequestCompletion MakeCompletion(const std::shared_ptr<Call>& call) {
    return [call](const Error& error) { call->Complete(error); };
  }
  // The handler's completion (RunHandlerOn): the first call only.
  static void Run(const std::shared_ptr<Call>& call, const Error& result) {
    if (call->handled.exchange(true, std::memory_order_acq_rel)) return;
    call->dispatcher->RequestHandled(call, result);
  }

  const std::shared_ptr<ResponseDispatcher> dispatcher;
  const std::shared_ptr<BasicRequest> request;
  const std::shared_ptr<Network::AsyncStream> stream;
  RequestCompletion completion;
  std::optional<MemoryCharge> charge;
  std::atomic<bool> handled{false};
  std::atomic<bool> called{false};
  // A short answer that is one gather send, encoded without a task; the
  // request holds every byte its pieces point into.
  SendTieTask tie;
};

void ResponseDispatcher::Received(const std::shared_ptr<Call>& call, const Error& error) {
  call->dispatcher->InputReceived(call, error);
}

void ResponseDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                        RequestCompletion&& completion) {
  std::shared_ptr<Network::AsyncStream> stream = stream_.lock();
  if (stream == nullptr || shut_down_.load(std::memory_order_acquire)) {
    if (!completion) return;
    // Posted holding the dispatcher, whose guard may be the request's only
    // hold on its owner.
    ThreadPool::Instance()->Post([self = shared_from_this(), completion = std::move(completion),
                                  canceled = VARDENT_ERROR(0x980009, kFile, 30, "ExecuteRequest",
                                                           "Canceled.")] { completion(canceled); });
    return;
  }
  if (request->IsStream() != IsStream() && HandOver(request, completion)) return;
  auto call =
      std::make_shared<Call>(std::static_pointer_cast<ResponseDispatcher>(shared_from_this()),
                             std::move(request), std::move(stream), std::move(completion));
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    ++started_;
    if (free_slots_ == 0) {
      // Started in a pool task when a slot frees.
      waiting_.push_back(std::move(call));
      return;
    }
    --free_slots_;
  }
  ExecuteSafely([&call] { Begin(call); });
}

uint64_t ResponseDispatcher::Started() {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  return started_;
}

void ResponseDispatcher::ServeAsStream(std::shared_ptr<BasicRequest>&& request,
                                       RequestCompletion&& completion) {
  std::shared_ptr<ResponseDispatcher> next = MakeResponseDispatcher(
      true, stream_.lock(), acceptor_, std::numeric_limits<uint64_t>::max(), memory_);
  next->SetJobGuard(guard_);
  next->ExecuteRequest(std::move(request), std::move(completion));
}

void ResponseDispatcher::Begin(const std::shared_ptr<Call>& call) {
  // The fields are usually in the read-ahead buffer already: decoded on
  // this thread, with no pool task between the id and the fields, and
  // without decoder tasks when every byte is there.
  if (auto* buffered = dynamic_cast<BufferedStream*>(call->stream.get())) {
    ChainState state{buffered, kMaxPartBytes, call->charge ? &*call->charge : nullptr};
    // Without CatchAll on the usual way: its success is a copy per request.
    bool whole = false;
    Error read;
    try {
      whole = ReadBufferedRequest(*call->request, state);
    } catch (...) {
      read = CatchAll([] { throw; });  // what is in flight, as an Error
    }
    if (whole || read.GetCode() != 0) {
      RequestPass::Run(RequestPass::Entry{call, std::move(read)});
      return;
    }
  }
  // A start that throws completes the call with what it threw.
  const Error error = CallSafely([&call] {
    auto task = MakeRequestTask<true, false>(call->request);
    if (call->charge) task->SetMemoryCharge(std::shared_ptr<MemoryCharge>(call, &*call->charge));
    // One RequestTimeout for the whole read, from its start: waits for
    // memory do not renew it, so a stalled sender gives its share of the
    // budget back in time for the requests waiting behind it.
    task->SetDeadline(call->stream->MakeDeadline(Clock::time_point::min()));
    task->BeginExecuteHere(call->stream, [call](const Error& read) {
      RequestPass::Run(RequestPass::Entry{call, read});
    });
  });
  if (error.GetCode() != 0) call->Complete(error);
}

void ResponseDispatcher::ReleaseSlot() {
  std::shared_ptr<Call> next;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (waiting_.empty()) {
      ++free_slots_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The freed slot passes straight to the first waiter.
  ThreadPool::Instance()->Post([next = std::move(next)] { Begin(next); });
}

void ResponseDispatcher::InputReceived(const std::shared_ptr<Call>& call, const Error& error) {
  const std::shared_ptr<BasicRequest>& request = call->request;
  const std::shared_ptr<Network::AsyncStream>& stream = call->stream;
  if (error.GetCode() != 0) {
    if (IsAnsweredRefusal(*call)) {
      AnswerThenClose(call, error);
      return;
    }
    Fail(Call::MakeCompletion(call), stream, error);
    return;
  }
  if (request->IsStream() != IsStream()) {
    // The connection is read no further: its bytes may not be framed as
    // this dispatcher expects.
    RequestHandled(call,
                   VARDENT_ERROR(0x980195, kFile, 57, "InputReceived", "Wrong request type."));
    return;
  }
  if (!request->IsStream()) ReadNextRequest(stream);
  const Error peer_error = CatchAll([&request, &stream] { request->SetPeer(stream->GetPeer()); });
  if (peer_error.GetCode() != 0) {
    Fail(Call::MakeCompletion(call), stream, peer_error);
    return;
  }
  if (std::function<void()> callback = request->TakeCallback()) {
    // What RunHandler would do for it, without wrapping the completion.
    const Error result = CatchAll(callback);
    CatchAll([&] { RequestHandled(call, result); });
    return;
  }
  RunHandlerOn(request->TakeHandler(), call);
}

bool ResponseDispatcher::IsAnsweredRefusal(const Call& call) const {
  // The invoke id is the first thing a short request charges: a charge
  // that holds anything has it.
  return !IsStream() && !call.request->IsStream() && call.charge && call.charge->IsOverBudget() &&
         call.charge->GetHeld() > 0;
}

void ResponseDispatcher::AnswerThenClose(const std::shared_ptr<Call>& call, const Error& refusal) {
  // The rest of the request is still on its way and cannot be skipped: the
  // connection is read no further, and closes once the answer is written.
  RequestCompletion completion = std::move(call->completion);
  call->completion = [self = std::static_pointer_cast<ResponseDispatcher>(shared_from_this()),
                      stream = call->stream, refusal,
                      completion = std::move(completion)](const Error& written) {
    if (completion) completion(written.GetCode() != 0 ? written : refusal);
    self->ShutdownConnection(stream, refusal);
  };
  RequestHandled(call, refusal);
}

void ResponseDispatcher::Fail(const RequestCompletion& completion,
                              const std::shared_ptr<Network::AsyncStream>& stream,
                              const Error& error) {
  PostCompletion(completion, error);
  ShutdownConnection(stream, error);
}

void ResponseDispatcher::Shutdown(const Error& reason) {
  ShutdownConnection(stream_.lock(), reason);
}

void ResponseDispatcher::ShutdownConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                            const Error& reason) {
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  if (stream != nullptr) stream->Shutdown(reason);
}

ShortResponseDispatcher::ShortResponseDispatcher(
    const std::shared_ptr<Network::AsyncStream>& stream, AcceptorInterface* acceptor,
    uint64_t slots, std::shared_ptr<RequestMemory> memory, uint64_t answer_bound)
    : ResponseDispatcher(stream, acceptor, slots, std::move(memory)),
      backlog_(answer_bound == 0 ? nullptr : std::make_shared<AnswerBacklog>(answer_bound)) {}

void ShortResponseDispatcher::ReadNextRequest(const std::shared_ptr<Network::AsyncStream>& stream) {
  if (backlog_ == nullptr) {
    acceptor()->StartReading(stream, weak_from_this());
    return;
  }
  // The request being read now goes to its handler.
  backlog_->Handling();
  backlog_->ReadWhenRoom([acceptor = acceptor(), stream, self = weak_from_this()] {
    acceptor->StartReading(stream, self);
  });
}

bool ShortResponseDispatcher::HandOver(std::shared_ptr<BasicRequest>& request,
                                       RequestCompletion& completion) {
  // No short request is read meanwhile: this is the connection's read.
  const uint64_t started = Started();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer not made yet, or not yet taken by the writer, cannot have
    // reached the client: it sent this request too early.
    if (handled_ != started || !queued_.empty() || shutdown_reason_.GetCode() != 0) return false;
    if (writing_) {
      handed_over_ =
          std::make_unique<HandedOver>(HandedOver{std::move(request), std::move(completion)});
      return true;
    }
  }
  ServeAsStream(std::move(request), std::move(completion));
  return true;
}

void ShortResponseDispatcher::ShutdownConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& reason) {
  std::vector<Answer> waiting;
  std::unique_ptr<HandedOver> handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_reason_.GetCode() == 0) shutdown_reason_ = reason;
    waiting.swap(queued_);
    handed.swap(handed_over_);
  }
  for (const Answer& answer : waiting) PostDropped(answer.call, answer.bytes, reason);
  if (handed != nullptr) PostCompletion(handed->completion, reason);
  ResponseDispatcher::ShutdownConnection(stream, reason);
}

void ShortResponseDispatcher::RequestHandled(const std::shared_ptr<Call>& call,
                                             const Error& error) {
  const std::shared_ptr<BasicRequest>& request = call->request;
  request->SetResultFrom(error);
  std::shared_ptr<RequestTaskBase> task;
  if (!EncodeGatheredAnswer(*request, call->tie)) task = MakeRequestTask<true, true>(request);
  uint64_t bytes = 0;
  if (backlog_ != nullptr) {
    // Counted from here until written (or dropped with the connection).
    bytes = task == nullptr ? AnswerBytes(call->tie) : AnswerBytes(*task);
    backlog_->Queued(bytes);
  }
  Error refused;
  bool write_at_end = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_;
    if (shutdown_reason_.GetCode() != 0) {
      refused = shutdown_reason_;
    } else {
      queued_.push_back(Answer{std::move(task), call, bytes});
      if (writing_) return;
      if (RequestPass::Active()) {
        if (write_after_pass_) return;
        write_after_pass_ = write_at_end = true;
      } else {
        writing_ = true;
      }
    }
  }
  if (refused.GetCode() != 0) {
    PostDropped(call, bytes, refused);
    return;
  }
  const std::shared_ptr<Network::AsyncStream>& stream = call->stream;
  if (write_at_end) {
    RequestPass::WriteAtEnd(std::static_pointer_cast<ShortResponseDispatcher>(shared_from_this()),
                            stream);
    return;
  }
  if (DeferredCalls::Active()) {
    // More answers for this connection are being completed on this thread:
    // they go out with this one in one write. The scope's calls run holding
    // no lock, so what follows the write runs there too.
    DeferredCalls::Defer(
        [self = std::static_pointer_cast<ShortResponseDispatcher>(shared_from_this()), stream] {
          self->WriteQueued(stream, true);
        });
    return;
  }
  WriteQueued(stream, false);
}

void ShortResponseDispatcher::PostDropped(const std::shared_ptr<Call>& call, uint64_t bytes,
                                          const Error& error) {
  ThreadPool::Instance()->Post([backlog = backlog_, bytes, call, error] {
    if (backlog != nullptr) backlog->Written(bytes);
    call->Complete(error);
  });
}

void ShortResponseDispatcher::WriteAfterPass(const std::shared_ptr<Network::AsyncStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_after_pass_ = false;
    if (writing_ || queued_.empty()) return;
    writing_ = true;
  }
  WriteQueued(stream, true);
}

// One pass of the writer: the answers it took, in order.
struct ShortResponseDispatcher::Batch {
  std::vector<Answer> answers;
  size_t next = 0;  // answers before it are written and completed
  size_t end = 0;   // the write in flight covers [next, end)
};

bool ShortResponseDispatcher::Answer::AppendGatherPieces(std::vector<Network::Piece>& pieces) {
  if (task != nullptr) return task->AppendGatherPieces(pieces);
  AppendGatherList(*call->tie.GetPieces(), pieces);
  return true;
}

void ShortResponseDispatcher::WriteQueued(const std::shared_ptr<Network::AsyncStream>& stream,
                                          bool here, std::shared_ptr<Batch> done) {
  if (std::shared_ptr<Batch> batch = TakeQueued(std::move(done))) {
    WriteBatch(std::move(batch), stream, here);
  }
}

std::shared_ptr<ShortResponseDispatcher::Batch> ShortResponseDispatcher::TakeQueued(
    std::shared_ptr<Batch> done) {
  if (done != nullptr) {
    // Every answer's call is completed and its write over. An answer's own
    // chain may still be on the stack of the thread that started it: a
    // batch with one is not kept.
    const bool chained = std::any_of(done->answers.begin(), done->answers.end(),
                                     [](const Answer& answer) { return answer.task != nullptr; });
    if (chained) {
      done = nullptr;
    } else {
      done->answers.clear();
      done->next = done->end = 0;
    }
  }
  std::unique_ptr<HandedOver> handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done == nullptr) done = std::move(idle_batch_);
    if (!queued_.empty()) {
      if (done == nullptr) done = std::make_shared<Batch>();
      // The queue goes on with the batch's empty vector.
      done->answers.swap(queued_);
      return done;
    }
    writing_ = false;
    if (done != nullptr) idle_batch_ = std::move(done);
    handed.swap(handed_over_);
  }
  // Every answer is out: the stream request has the connection to itself.
  if (handed != nullptr) ServeAsStream(std::move(handed->request), std::move(handed->completion));
  return nullptr;
}

void ShortResponseDispatcher::WriteBatch(std::shared_ptr<Batch> batch,
                                         const std::shared_ptr<Network::AsyncStream>& stream,
                                         bool here) {
  // A send that finished on this thread goes on in this loop, not deeper
  // down the stack.
  while (SendNext(batch, stream, here)) {
    Complete(*batch, Success(), true);
    if (batch->next == batch->answers.size()) {
      batch = TakeQueued(std::move(batch));
      if (batch == nullptr) return;
    }
  }
}

bool ShortResponseDispatcher::SendNext(const std::shared_ptr<Batch>& batch,
                                       const std::shared_ptr<Network::AsyncStream>& stream,
                                       bool here) {
  auto self = std::static_pointer_cast<ShortResponseDispatcher>(shared_from_this());
  std::vector<Network::Piece> pieces;
  // Most answers are one or two pieces.
  pieces.reserve(2 * (batch->answers.size() - batch->next));
  size_t end = batch->next;
  while (end < batch->answers.size() && batch->answers[end].AppendGatherPieces(pieces)) {
    ++end;
  }
  if (end == batch->next) {
    // Not gatherable: the answer's own chain sends it or fails it.
    batch->end = end + 1;
    batch->answers[batch->next].task->BeginExecute(stream,
                                                   [self, batch, stream](const Error& error) {
                                                     self->BatchWritten(batch, stream, error, true);
                                                   });
    return false;
  }
  batch->end = end;
  // A thread known to hold no lock runs what follows a send that finished
  // at once itself; elsewhere (a thread that completed a handler, which may
  // hold locks of its own) it is posted.
  here = here || RequestPass::Active();
  bool finished = false;
  const Error error = CatchAll([&] {
    auto buffers = std::make_shared<Network::BuffersImpl>(std::move(pieces));
    Network::Completion sent = [self, batch, stream](const Error& result) {
      self->BatchWritten(batch, stream, result, true);
    };
    const Clock::time_point deadline = stream->MakeDeadline(Clock::time_point::min());
    if (here) {
      finished = stream->SendHere(buffers, std::move(sent), deadline);
    } else {
      stream->Send(buffers, std::move(sent), deadline);
    }
  });
  if (error.GetCode() != 0) BatchWritten(batch, stream, error, false);
  return finished;
}

void ShortResponseDispatcher::Complete(Batch& batch, const Error& error, bool here) {
  const size_t begin = batch.next;
  const size_t end = error.GetCode() == 0 ? batch.end : batch.answers.size();
  batch.next = end;
  // The backlog may let a held read go: never on a thread that may hold
  // locks of its own, so only where the completions run. The write is over:
  // nothing reads a call's tie any more.
  if (here) {
    for (size_t i = begin; i < end; ++i) {
      Answer& answer = batch.answers[i];
      if (backlog_ != nullptr) backlog_->Written(answer.bytes);
      std::shared_ptr<Call> call = std::move(answer.call);
      call->Complete(error);
    }
    return;
  }
  struct Done {
    std::shared_ptr<Call> call;
    uint64_t bytes;
  };
  std::vector<Done> done;
  done.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    done.push_back(Done{std::move(batch.answers[i].call), batch.answers[i].bytes});
  }
  ThreadPool::Instance()->Post([done = std::move(done), backlog = backlog_, error] {
    for (const Done& answer : done) {
      if (backlog != nullptr) backlog->Written(answer.bytes);
      answer.call->Complete(error);
    }
  });
}

void ShortResponseDispatcher::BatchWritten(const std::shared_ptr<Batch>& batch,
                                           const std::shared_ptr<Network::AsyncStream>& stream,
                                           const Error& error, bool posted) {
  // A write's outcome arrives as a pool task holding no lock: the whole
  // write completes here. Only a send that threw at once posts.
  Complete(*batch, error, posted);
  if (error.GetCode() != 0) {
    ShutdownConnection(stream, error);
    return;
  }
  // A posted outcome holds no lock: the next sends' outcomes run here too.
  if (batch->next < batch->answers.size()) {
    WriteBatch(batch, stream, posted);
  } else {
    WriteQueued(stream, posted, batch);
  }
}

// One stream request on its way through the parts after its response.
struct StreamResponseDispatcher::Run {
  std::shared_ptr<StreamRequest> request;
  RequestCompletion completion;
  std::shared_ptr<Network::AsyncStream> stream;
};

void StreamResponseDispatcher::ReadNextRequest(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  acceptor()->StartReading(stream, std::weak_ptr<Dispatcher>());
}

void StreamResponseDispatcher::RequestHandled(const std::shared_ptr<Call>& call,
                                              const Error& error) {
  call->request->SetResultFrom(error);
  auto self = std::static_pointer_cast<StreamResponseDispatcher>(shared_from_this());
  MakeRequestTask<true, true>(call->request)
      ->BeginExecute(call->stream, [self, call](const Error& sent) {
        self->ResponseSent(call->request, Call::MakeCompletion(call), call->stream, sent);
      });
}

void StreamResponseDispatcher::ResponseSent(const std::shared_ptr<BasicRequest>& request,
                                            RequestCompletion&& completion,
                                            const std::shared_ptr<Network::AsyncStream>& stream,
                                            const Error& error) {
  std::shared_ptr<StreamRequest> stream_request = std::dynamic_pointer_cast<StreamRequest>(request);
  if (error.GetCode() != 0) {
    if (stream_request != nullptr) stream_request->TakeStreamFunction();
    Fail(completion, stream, error);
    return;
  }
  if (request->GetResult() != 0) {
    PostCompletion(completion, Success());
    // A short request refused as the wrong kind leaves its bytes unread.
    if (request->IsStream()) ReadNextRequest(stream);
    return;
  }
  if (stream_request == nullptr) {
    Fail(completion, stream,
         VARDENT_ERROR(0x98001F, kFile, 180, "ResponseSent", "Wrong request type."));
    return;
  }
  auto run = std::make_shared<Run>(Run{stream_request, std::move(completion), stream});
  Then(run, RequestStreamTask::Make(stream_request), &StreamResponseDispatcher::StreamDone);
}

void StreamResponseDispatcher::Then(const std::shared_ptr<Run>& run,
                                    const std::shared_ptr<RootTask>& task, Step next) {
  auto self = std::static_pointer_cast<StreamResponseDispatcher>(shared_from_this());
  task->BeginExecute(run->stream, [self, run, next](const Error& error) {
    if (error.GetCode() != 0) {
      self->Fail(run->completion, run->stream, error);
    } else {
      (self.get()->*next)(run);
    }
  });
}

void StreamResponseDispatcher::StreamDone(const std::shared_ptr<Run>& run) {
  auto self = std::static_pointer_cast<StreamResponseDispatcher>(shared_from_this());
  RunHandler(run->request->TakeSecondHandler(), [self, run](const Error& result) {
    run->request->SetResultFrom(result);
    self->Then(run, std::make_shared<PostStreamRequestTaskT<true, true>>(run->request, true),
               &StreamResponseDispatcher::PostStreamWritten);
  });
}

void StreamResponseDispatcher::PostStreamWritten(const std::shared_ptr<Run>& run) {
  if (run->request->GetResult() != 0) {
    Finish(run);
    return;
  }
  Then(run, std::make_shared<PostStreamRequestTaskT<true, false>>(run->request, false),
       &StreamResponseDispatcher::PostStreamRead);
}

void StreamResponseDispatcher::PostStreamRead(const std::shared_ptr<Run>& run) {
  if (!run->request->HasPostStreamPart()) {
    Then(run, std::make_shared<FinalRequestTask<true>>(run->request, false),
         &StreamResponseDispatcher::Finish);
    return;
  }
  auto self = std::static_pointer_cast<StreamResponseDispatcher>(shared_from_this());
  RunHandler(run->request->TakeThirdHandler(), [self, run](const Error& result) {
    run->request->SetResultFrom(result);
    self->Then(run, std::make_shared<FinalRequestTask<true>>(run->request, true),
               &StreamResponseDispatcher::Finish);
  });
}

void StreamResponseDispatcher::Finish(const std::shared_ptr<Run>& run) {
  PostCompletion(run->completion, Success());
  ReadNextRequest(run->stream);
}

std::shared_ptr<ResponseDispatcher> MakeResponseDispatcher(
    bool stream_requests, const std::shared_ptr<Network::AsyncStream>& stream,
    AcceptorInterface* acceptor, uint64_t slots, std::shared_ptr<RequestMemory> memory,
    uint64_t answer_bound) {
  if (stream_requests) {
    return std::make_shared<StreamResponseDispatcher>(stream, acceptor, slots, std::move(memory));
  }
  return std::make_shared<ShortResponseDispatcher>(stream, acceptor, slots, std::move(memory),
                                                   answer_bound);
}

}  // namespace Vardent
