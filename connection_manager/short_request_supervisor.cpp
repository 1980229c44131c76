// The short-request supervisor and its states.
#include "connection_manager/short_request_supervisor.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "common/deferred_calls.h"
#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/request_task.h"
#include "network/buffers.h"

namespace Vardent {

namespace {
constexpr char kSourceFile[] = "connection_manager/short_request_supervisor";
// Most requests and bytes one gathered send carries.
constexpr size_t kMaxBatch = 512;
constexpr uint64_t kMaxBatchBytes = 256 * 1024;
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
  Clock::time_point Since() const { return since_; }
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    auto pipeline = std::make_unique<RequestPipeline>();
    pipeline->Push(std::move(request), std::move(completion));
    supervisor_.lock()->EnterConnecting(std::move(pipeline));
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& /*reason*/) override {}

 private:
  const Clock::time_point since_ = Clock::now();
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
          [self = Self()](const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
            self->OnConnectedThunk(stream, error);
          });
    } catch (const Error& error) {
      // The manager stops, or has no descriptor to spare: no connection will
      // come now, so nothing may wait for one.
      pipeline_->Shutdown(error);
      supervisor.Enter(std::make_shared<DisconnectedState>(supervisor_));
    }
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    pipeline_->Push(std::move(request), std::move(completion));
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& reason) override {
    pipeline_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
  }

 private:
  void OnConnectedThunk(const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
    const bool ran = RunIfCurrent(
        [&](ShortRequestSupervisor& supervisor) { OnConnected(supervisor, stream, error); });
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
      // A connect's outcome runs as a pool task: the first write starts here.
      supervisor.EnterConnected(std::move(buffered), std::move(pipeline_), false);
    }
  }

  std::unique_ptr<RequestPipeline> pipeline_;
};

// A connection without requests, watched until the keep-connection time ends.
// The watch is on the read side, which the next request's answer read takes
// over: its write is then tried on the sender's thread, not queued behind
// the watch for the I/O thread.
class ShortRequestSupervisor::IdleState : public StateBase<IdleState, Dispatcher> {
 public:
  IdleState(std::weak_ptr<ShortRequestSupervisor> supervisor,
            std::shared_ptr<Network::AsyncStream> stream)
      : StateBase(std::move(supervisor)), stream_(std::move(stream)) {}

  void Begin() {
    const Clock::time_point deadline = Clock::now() + GetKeepConnectionTime();
    stream_->WaitExceptionOnRead(
        [self = Self()](const Error& error) { self->OnExpiredThunk(error); }, deadline);
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    auto pipeline = std::make_unique<RequestPipeline>();
    pipeline->Push(std::move(request), std::move(completion));
    supervisor_.lock()->EnterConnected(stream_, std::move(pipeline), true);
  }
  using Dispatcher::ExecuteRequest;
  void Shutdown(const Error& reason) override {
    stream_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
  }

 private:
  void OnExpiredThunk(const Error& error) {
    // Success: a read took the watch's place, the connection is in use.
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
  // least one queued request; `post`: the caller may hold locks of its own.
  void Start(bool post) {
    ReadNextResponse();
    if (post) {
      SendSoon();
    } else {
      SendQueued(false);
    }
  }

  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override {
    pipeline_->Push(std::move(request), std::move(completion));
    SendSoon();
  }
  using Dispatcher::ExecuteRequest;

  void Shutdown(const Error& reason) override {
    FailPending(reason);
    pipeline_->Shutdown(reason);
    stream_->Shutdown(reason);
    supervisor_.lock()->Enter(std::make_shared<ShutdownState>(supervisor_, reason));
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
    RunIfCurrent([this](ShortRequestSupervisor&) { SendQueued(true); });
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

  // The requests sent and not answered, by invoke id. Ids are handed out
  // in the order requests are sent, and answers mostly come in that order:
  // kept in a queue sorted by id, an answer is found at the front or by a
  // binary search, and a request costs no node of its own.
  class PendingList {
   public:
    // `id` is above every id added before.
    void Add(uint64_t id, Pending&& pending) {
      entries_.emplace_back(id, std::move(pending));
      ++size_;
    }
    // Moves the entry of `id` into `found`; leaves found.request null when
    // there is none.
    void Take(uint64_t id, Pending& found) {
      found.request = nullptr;
      auto it = entries_.begin();
      if (it == entries_.end() || it->first != id) {
        it = std::lower_bound(entries_.begin(), entries_.end(), id,
                              [](const auto& entry, uint64_t key) { return entry.first < key; });
      }
      if (it == entries_.end() || it->first != id || it->second.request == nullptr) return;
      found = std::move(it->second);
      it->second.request = nullptr;
      --size_;
      // Entries answered out of order wait for the ones before them.
      while (!entries_.empty() && entries_.front().second.request == nullptr) {
        entries_.pop_front();
      }
    }
    size_t Size() const { return size_; }
    void Swap(PendingList& other) {
      entries_.swap(other.entries_);
      std::swap(size_, other.size_);
    }
    // Oldest first.
    template <class Function>
    void ForEach(Function&& function) {
      for (auto& [id, pending] : entries_) {
        if (pending.request != nullptr) function(pending);
      }
    }

   private:
    std::deque<std::pair<uint64_t, Pending>> entries_;
    size_t size_ = 0;  // entries with a request
  };

  // One write's requests, encoded, in the order they were queued.
  struct Batch {
    std::vector<std::shared_ptr<RequestTaskBase>> tasks;
    size_t next = 0;  // tasks before it are written
    size_t end = 0;   // the write in flight covers [next, end)
  };

  // Under the supervisor's mutex. A caller that holds no lock (a master
  // sending its replays) writes when its LockFreeSender scope ends, with
  // every request it queued meanwhile: a pool task's wake would cost more
  // than that write, and nothing else would join it in the wait.
  void SendSoon() {
    if (!LockFreeSender::Active()) {
      PostSend();
      return;
    }
    if (pipeline_->IsBusy() || send_deferred_) return;
    send_deferred_ = true;
    LockFreeSender::SendAtEnd([self = Self()] {
      self->RunIfCurrent([&self](ShortRequestSupervisor&) {
        self->send_deferred_ = false;
        self->SendQueued(false);
      });
    });
  }

  // Under the supervisor's mutex. A write that is not in flight yet starts
  // in a pool task: the caller may hold locks of its own (a master's queue
  // sends replays with its mutex held), and whatever is queued before the
  // task runs leaves with it.
  void PostSend() {
    if (pipeline_->IsBusy() || send_posted_) return;
    send_posted_ = true;
    ThreadPool::Instance()->Post([self = Self()] {
      self->RunIfCurrent([&self](ShortRequestSupervisor&) {
        self->send_posted_ = false;
        self->SendQueued(false);
      });
    });
  }

  // Under the supervisor's mutex: when no write is in flight (`written`:
  // the previous one has just finished), takes the queued requests and
  // writes them together, so that requests queued while a write was out
  // leave in one gathered send. A write carries up to kMaxBatchBytes
  // (at least one request); the rest stays queued for the next.
  void SendQueued(bool written) {
    // A batch that left at once lets the next one go from here too.
    for (; SendBatch(written); written = true) {
    }
  }

  // One batch of SendQueued; true when it left at once.
  bool SendBatch(bool written) {
    std::vector<Pending>& taken = taken_;
    std::vector<uint64_t>& ids = ids_;
    taken.clear();
    ids.clear();
    const RequestPipeline::PopFunction take = [&taken](std::shared_ptr<BasicRequest>&& request,
                                                       RequestCompletion&& completion) {
      taken.push_back(Pending{std::move(request), std::move(completion)});
    };
    if (!(written ? pipeline_->PopNext(take) : pipeline_->PopIfIdle(take))) return false;
    auto batch = std::make_shared<Batch>();
    uint64_t bytes = 0;
    for (;;) {
      const Pending& entry = taken.back();
      // The supervisor admits short requests only.
      ids.push_back(NextInvokeId());
      static_cast<ShortRequest*>(entry.request.get())->SetInvokeId(ids.back());
      batch->tasks.push_back(MakeRequestTask<false, false>(entry.request));
      const GatherList* gathered = batch->tasks.back()->GetGatherPieces();
      if (gathered == nullptr) break;
      for (size_t i = 0; i < gathered->size(); ++i) bytes += gathered->data()[i].GetSize();
      if (bytes >= kMaxBatchBytes || taken.size() >= kMaxBatch || !pipeline_->Pop(take)) break;
    }
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      for (size_t i = 0; i < taken.size(); ++i) pending_.Add(ids[i], std::move(taken[i]));
    }
    taken.clear();
    return WriteBatch(batch);
  }

  // Writes the batch from its next task: the run of gatherable tasks in one
  // send, or the one that is not by its own chain. The first attempt of a
  // send is made on this thread, which holds at most the supervisor's
  // mutex; true when the whole batch left that way (no completion follows).
  bool WriteBatch(const std::shared_ptr<Batch>& batch) {
    auto self = Self();
    for (;;) {
      std::vector<Network::Piece> pieces;
      size_t end = batch->next;
      while (end < batch->tasks.size() && batch->tasks[end]->AppendGatherPieces(pieces)) ++end;
      if (end == batch->next) {
        batch->end = end + 1;
        batch->tasks[batch->next]->BeginExecute(
            stream_, [self, batch](const Error& error) { self->BatchWritten(batch, error); });
        return false;
      }
      batch->end = end;
      bool finished = false;
      const Error error = CatchAll([&] {
        finished = stream_->SendHere(
            std::make_shared<Network::BuffersImpl>(std::move(pieces)),
            [self, batch](const Error& sent) { self->BatchWritten(batch, sent); },
            stream_->MakeDeadline(Clock::time_point::min()));
      });
      // Posted: the caller may hold the supervisor's mutex.
      if (error.GetCode() != 0) {
        ThreadPool::Instance()->Post([self, batch, error] { self->BatchWritten(batch, error); });
        return false;
      }
      if (!finished) return false;
      batch->next = batch->end;
      if (batch->next == batch->tasks.size()) return true;
    }
  }

  // A write's outcome, as a pool task holding no lock.
  void BatchWritten(const std::shared_ptr<Batch>& batch, const Error& error) {
    if (error.GetCode() != 0) {
      OnConnectionError(error);
      return;
    }
    batch->next = batch->end;
    if (batch->next == batch->tasks.size() || WriteBatch(batch)) OnRequestWritten();
  }

  void ReadNextResponse() { ReadNextResponse(*supervisor_.lock()); }
  // Under the supervisor's mutex.
  void ReadNextResponse(ShortRequestSupervisor& supervisor) {
    size_t pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      pending = pending_.Size();
    }
    if (pending == 0 && pipeline_->IsEmpty()) {
      supervisor.EnterIdle(stream_);
      return;
    }
    // A lone answer is awaited (one request pending or about to leave, as
    // in a change's replay when the master is not loaded): its header is
    // read ahead into the buffer, so that the read's completion may run on
    // the I/O thread when it comes (the multiplexer keeps it there when
    // that is cheapest), a pool wake fewer on the change's path. With more
    // in flight the answers go through the pool, where their handlers run
    // beside each other rather than one after another on the I/O thread.
    // Reading ahead for up to 16 awaited answers as well gained nothing at
    // one connection 16 deep, nor at many connections one deep: a
    // completion kept on the I/O thread wakes a sleeping standby in the
    // pool worker's place, and the slaves' flushes are the clock there.
    if (pending + pipeline_->Size() == 1) {
      // The header's bytes have come already: handled without the mutex.
      if (Buffered().GetBuffered() >= kHeaderSize ||
          Buffered().ReceiveAheadHere(HeaderCompletion(), Clock::time_point::min())) {
        ThreadPool::Instance()->Post([self = Self()] { self->OnHeaderBytes(Success()); });
      }
      return;
    }
    ReadHeader();
  }

  // Reads the next answer header through a task, whose completion runs in the pool.
  void ReadHeader() {
    result_code_ = 0;
    invoke_id_read_ = 0;
    auto task =
        std::make_shared<ReadCommonPairTask<uint32_t, uint64_t>>(&result_code_, &invoke_id_read_);
    task->BeginExecute(stream_, [self = Self()](const Error& error) { self->OnResponse(error); });
  }

  // The supervisor wraps every connection it uses in a read-ahead buffer.
  BufferedStream& Buffered() { return static_cast<BufferedStream&>(*stream_); }

  // The header read ahead, with the default deadline per read as the
  // header's fields have.
  Network::Completion HeaderCompletion() {
    return [self = Self()](const Error& error) { self->OnHeaderBytes(error); };
  }

  // Holds no lock: bytes of the lone answer's header have come, or its read
  // failed. Requests sent meanwhile have their answers handled in the pool.
  void OnHeaderBytes(const Error& error) {
    if (error.GetCode() != 0) {
      OnResponse(error);
      return;
    }
    bool more;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      more = pending_.Size() > 1;
    }
    if (more) {
      ThreadPool::Instance()->Post([self = Self()] {
        if (self->TakeBufferedHeader()) {
          self->OnResponse(Success());
        } else {
          self->ReadHeader();
        }
      });
      return;
    }
    while (!TakeBufferedHeader()) {
      if (!Buffered().ReceiveAheadHere(HeaderCompletion(), Clock::time_point::min())) return;
    }
    OnResponse(Success());
  }

  // Takes the next answer header when it is whole in the buffer.
  bool TakeBufferedHeader() {
    if (Buffered().GetBuffered() < kHeaderSize) return false;
    Buffered().TryTake(MutableBuffer(&result_code_, sizeof(result_code_)));
    Buffered().TryTake(MutableBuffer(&invoke_id_read_, sizeof(invoke_id_read_)));
    return true;
  }

  // A response header has arrived. The responses whose headers and fields
  // follow in the read-ahead buffer are answered here too, without a pool
  // task each; the first whose fields have not all arrived, or with a
  // failure code, goes on through its own chain, which reads the next.
  void OnResponse(const Error& error) {
    if (error.GetCode() != 0) {
      OnConnectionError(error);
      return;
    }
    if (AnswerBuffered()) OnResponseDone();
  }

  // OnResponse's run of answers; true when it ended with no answer left
  // in a chain of its own. The answers' handlers may complete requests of
  // this process's own clients: what they defer (an answer's write) runs
  // when the run ends, one write per connection, the writes to many
  // connections shared with the pool.
  bool AnswerBuffered() {
    DeferredCalls run([]() -> AsyncExecutor* { return ThreadPool::Instance(); });
    for (;;) {
      Pending found;
      {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.Take(invoke_id_read_, found);
      }
      if (found.request == nullptr) {
        OnConnectionError(
            VARDENT_ERROR(0x980191, kSourceFile, 283, "OnResponse", "Unknown invoke id received."));
        return false;
      }
      if (!AnswerAtOnce(found)) return false;
      if (!TakeBufferedHeader()) return true;
    }
  }

  // Completes a successful response whose fields (if any) are buffered
  // here (true); hands any other to the chain that reads its fields or
  // reports its code (false).
  bool AnswerAtOnce(Pending& found) {
    if (result_code_ != 0) {
      ResultReceived(found.request, found.completion, Success());
      return false;
    }
    found.request->SetResult(0);
    std::shared_ptr<RequestTaskT<false, true>> task = MakeRequestTask<false, true>(found.request);
    if (!task->IsNothing()) {
      // Fields already in the read-ahead buffer are read on this thread and
      // the run goes on; others are read by their own chain, which reads
      // the next header.
      auto read = std::make_shared<FieldRead>();
      task->BeginExecuteHere(stream_, [self = Self(), read, request = found.request,
                                       completion = found.completion](const Error& outcome) {
        {
          std::lock_guard<std::mutex> lock(read->mutex);
          if (!read->returned) {
            read->ended = true;
            read->outcome = outcome;
            return;
          }
        }
        self->OnResponseRead(request, completion, outcome);
      });
      {
        std::lock_guard<std::mutex> lock(read->mutex);
        read->returned = true;
        if (!read->ended) return false;
      }
      if (read->outcome.GetCode() != 0) {
        OnResponseRead(found.request, found.completion, read->outcome);
        return false;
      }
    }
    RunHandler(found.request->TakeHandler(),
               [self = Self(), request = found.request, completion = std::move(found.completion)](
                   const Error& outcome) { self->OutputProcessed(request, completion, outcome); });
    return true;
  }

  // A response's field read begun in AnswerAtOnce: whether it ended before
  // the call that began it returned, and how.
  struct FieldRead {
    std::mutex mutex;
    bool returned = false;  // guarded by mutex
    bool ended = false;     // guarded by mutex
    Error outcome;          // guarded by mutex
  };

  // Every pending request fails with `error`, oldest first.
  void FailPending(const Error& error) {
    PendingList failed;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      failed.Swap(pending_);
    }
    failed.ForEach([&error](Pending& entry) { PostCompletion(entry.completion, error); });
  }

  bool send_posted_ = false;  // under the supervisor's mutex: PostSend's task is pending
  // Under the supervisor's mutex: SendSoon's send waits for a LockFreeSender
  // scope's end.
  bool send_deferred_ = false;
  uint64_t invoke_id_read_ = 0;  // target of the invoke-id read
  // A response header: the result code (4 bytes) and the invoke id (8 bytes).
  static constexpr uint64_t kHeaderSize = sizeof(uint32_t) + sizeof(uint64_t);
  std::mutex pending_mutex_;
  PendingList pending_;  // guarded by pending_mutex_
  // SendBatch's room, kept between batches; under the supervisor's mutex.
  std::vector<Pending> taken_;
  std::vector<uint64_t> ids_;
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

bool ShortRequestSupervisor::UnusedSince(Clock::time_point before) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* disconnected = dynamic_cast<const DisconnectedState*>(current_.get());
  return disconnected != nullptr && disconnected->Since() <= before;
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
                                            std::unique_ptr<RequestPipeline> pipeline, bool post) {
  auto state = std::make_shared<ShortRequestDispatcher>(
      std::static_pointer_cast<ShortRequestSupervisor>(shared_from_this()), std::move(stream),
      std::move(pipeline));
  Enter(state);
  state->Start(post);
}

}  // namespace Vardent
