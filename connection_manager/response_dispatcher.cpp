// The response dispatchers of accepted connections.
#include "connection_manager/response_dispatcher.h"

#include <utility>

#include "common/deferred_calls.h"
#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/connection_manager.h"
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
    : stream_(stream),
      acceptor_(acceptor),
      slots_(std::make_shared<Async::Semaphore>(*ThreadPool::Instance(), slots)),
      memory_(std::move(memory)) {}

void ResponseDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                        RequestCompletion&& completion) {
  std::shared_ptr<Network::AsyncStream> stream = stream_.lock();
  if (stream == nullptr || shut_down_.load(std::memory_order_acquire)) {
    PostCompletion(completion, VARDENT_ERROR(0x980009, kFile, 30, "ExecuteRequest", "Canceled."));
    return;
  }
  std::shared_ptr<MemoryCharge> charge;
  if (memory_ != nullptr) {
    // Held until the request is done with, its answer written.
    charge = std::make_shared<MemoryCharge>(memory_);
    completion = [charge, completion = std::move(completion)](const Error& error) {
      completion(error);
    };
  }
  auto self = std::static_pointer_cast<ResponseDispatcher>(shared_from_this());
  // The fields are usually in the read-ahead buffer already: decoded on
  // this thread, with no pool task between the id and the fields.
  slots_->AcquireHere(
      [self, request = std::move(request), stream = std::move(stream),
       charge = std::move(charge)](Async::Semaphore::Completion completion) {
        auto task = MakeRequestTask<true, false>(request);
        task->SetMemoryCharge(charge);
        task->BeginExecute(
            stream, [self, request, stream, completion = std::move(completion)](const Error& error) {
              self->InputReceived(request, RequestCompletion(completion), stream, error);
            });
      },
      std::move(completion));
}

void ResponseDispatcher::InputReceived(const std::shared_ptr<BasicRequest>& request,
                                       RequestCompletion&& completion,
                                       const std::shared_ptr<Network::AsyncStream>& stream,
                                       const Error& error) {
  if (error.GetCode() != 0) {
    Fail(completion, stream, error);
    return;
  }
  if (request->IsStream() != IsStream()) {
    // The connection is read no further: its bytes may not be framed as
    // this dispatcher expects.
    RequestHandled(request, std::move(completion), stream,
                   VARDENT_ERROR(0x980195, kFile, 57, "InputReceived", "Wrong request type."));
    return;
  }
  if (!request->IsStream()) ReadNextRequest(stream);
  const Error peer_error = CatchAll([&request, &stream] { request->SetPeer(stream->GetPeer()); });
  if (peer_error.GetCode() != 0) {
    Fail(completion, stream, peer_error);
    return;
  }
  auto self = std::static_pointer_cast<ResponseDispatcher>(shared_from_this());
  RunHandler(request->TakeHandler(),
             [self, request, stream, completion = std::move(completion)](const Error& result) {
               self->RequestHandled(request, RequestCompletion(completion), stream, result);
             });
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

void ShortResponseDispatcher::ReadNextRequest(
    const std::shared_ptr<Network::AsyncStream>& stream) {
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

void ShortResponseDispatcher::ShutdownConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& reason) {
  std::vector<Answer> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_reason_.GetCode() == 0) shutdown_reason_ = reason;
    waiting.swap(queued_);
  }
  for (const Answer& answer : waiting) PostCompletion(answer.completion, reason);
  ResponseDispatcher::ShutdownConnection(stream, reason);
}

void ShortResponseDispatcher::RequestHandled(const std::shared_ptr<BasicRequest>& request,
                                             RequestCompletion&& completion,
                                             const std::shared_ptr<Network::AsyncStream>& stream,
                                             const Error& error) {
  request->SetResultFrom(error);
  std::shared_ptr<RequestTaskBase> task = MakeRequestTask<true, true>(request);
  if (backlog_ != nullptr) {
    // Counted from here until written (or dropped with the connection).
    const uint64_t bytes = AnswerBytes(*task);
    backlog_->Queued(bytes);
    completion = [backlog = backlog_, bytes, completion = std::move(completion)](
                     const Error& result) {
      backlog->Written(bytes);
      completion(result);
    };
  }
  Error refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_reason_.GetCode() != 0) {
      refused = shutdown_reason_;
    } else {
      queued_.push_back(Answer{std::move(task), std::move(completion)});
      if (writing_) return;
      writing_ = true;
    }
  }
  if (refused.GetCode() != 0) {
    PostCompletion(completion, refused);
    return;
  }
  if (DeferredCalls::Active()) {
    // More answers for this connection are being completed on this thread:
    // they go out with this one in one write.
    DeferredCalls::Defer(
        [self = std::static_pointer_cast<ShortResponseDispatcher>(shared_from_this()), stream] {
          self->WriteQueued(stream);
        });
    return;
  }
  WriteQueued(stream);
}

// One pass of the writer: the answers it took, in order.
struct ShortResponseDispatcher::Batch {
  std::vector<Answer> answers;
  size_t next = 0;  // answers before it are written and completed
  size_t end = 0;   // the write in flight covers [next, end)
};

void ShortResponseDispatcher::WriteQueued(const std::shared_ptr<Network::AsyncStream>& stream) {
  auto batch = std::make_shared<Batch>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty()) {
      writing_ = false;
      return;
    }
    batch->answers.swap(queued_);
  }
  WriteBatch(batch, stream);
}

void ShortResponseDispatcher::WriteBatch(const std::shared_ptr<Batch>& batch,
                                         const std::shared_ptr<Network::AsyncStream>& stream) {
  auto self = std::static_pointer_cast<ShortResponseDispatcher>(shared_from_this());
  std::vector<Network::Piece> pieces;
  size_t end = batch->next;
  while (end < batch->answers.size()) {
    const GatherList* gathered = batch->answers[end].task->GetGatherPieces();
    if (gathered == nullptr) break;
    for (size_t i = 0; i < gathered->size(); ++i) {
      const ConstBuffer& piece = gathered->data()[i];
      pieces.push_back(Network::Piece{const_cast<void*>(piece.GetData()), piece.GetSize()});
    }
    ++end;
  }
  if (end == batch->next) {
    // Not gatherable: the answer's own chain sends it or fails it.
    batch->end = end + 1;
    batch->answers[batch->next].task->BeginExecute(
        stream, [self, batch, stream](const Error& error) {
          self->BatchWritten(batch, stream, error, true);
        });
    return;
  }
  batch->end = end;
  const Error error = CatchAll([&] {
    stream->Send(std::make_shared<Network::BuffersImpl>(std::move(pieces)),
                 [self, batch, stream](const Error& sent) {
                   self->BatchWritten(batch, stream, sent, true);
                 },
                 stream->MakeDeadline(Clock::time_point::min()));
  });
  if (error.GetCode() != 0) BatchWritten(batch, stream, error, false);
}

void ShortResponseDispatcher::BatchWritten(const std::shared_ptr<Batch>& batch,
                                           const std::shared_ptr<Network::AsyncStream>& stream,
                                           const Error& error, bool posted) {
  std::vector<RequestCompletion> completions;
  const size_t end = error.GetCode() == 0 ? batch->end : batch->answers.size();
  completions.reserve(end - batch->next);
  for (size_t i = batch->next; i < end; ++i) {
    completions.push_back(std::move(batch->answers[i].completion));
  }
  batch->next = end;
  auto complete = [completions = std::move(completions), error] {
    for (const RequestCompletion& completion : completions) {
      if (completion) ExecuteSafely([&] { completion(error); });
    }
  };
  // A write's outcome arrives as a pool task holding no lock: the whole
  // write completes here. Only a send that threw at once posts.
  if (posted) {
    complete();
  } else {
    ThreadPool::Instance()->Post(std::move(complete));
  }
  if (error.GetCode() != 0) {
    ShutdownConnection(stream, error);
    return;
  }
  if (batch->next < batch->answers.size()) {
    WriteBatch(batch, stream);
  } else {
    WriteQueued(stream);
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

void StreamResponseDispatcher::RequestHandled(const std::shared_ptr<BasicRequest>& request,
                                              RequestCompletion&& completion,
                                              const std::shared_ptr<Network::AsyncStream>& stream,
                                              const Error& error) {
  request->SetResultFrom(error);
  auto self = std::static_pointer_cast<StreamResponseDispatcher>(shared_from_this());
  MakeRequestTask<true, true>(request)->BeginExecute(
      stream, [self, request, stream, completion = std::move(completion)](const Error& sent) {
        self->ResponseSent(request, RequestCompletion(completion), stream, sent);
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
