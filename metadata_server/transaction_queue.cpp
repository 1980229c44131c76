// The transaction queue: numbering, ordering, the inquiry timer and the
// snapshot catch-up of a slave.
#include "metadata_server/transaction_queue.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/deferred_calls.h"
#include "common/thread.h"
#include "common/thread_pool.h"
#include "common/xmlloader.h"
#include "connection_manager/task.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/redundancy/term.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/transaction_queue";
constexpr char kSection[] = "TransactionQueue";

// The queue's own errors; the function name must be a literal.
#define QUEUE_STOPPING(function) \
  VARDENT_ERROR(0x980097, kSourceFile, __LINE__, function, "Stopping processing transactions.")
#define QUEUE_WRONG_STATE(function) \
  VARDENT_ERROR(0x980097, kSourceFile, __LINE__, function, "Wrong MDS state.")
#define QUEUE_EXISTENT(function, index, next)              \
  VARDENT_ERROR(0x980097, kSourceFile, __LINE__, function, \
                "Received existent transaction #%x1%. Expected #%x2%.", index, next)

bool IsNumbering(TransactionQueue::StateType state) {
  return state == RedundancyTraits::Master || state == RedundancyTraits::Solo;
}

}  // namespace

TransactionQueue::TransactionQueue() {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("TransactionQueue"))));
}

TransactionQueue::~TransactionQueue() = default;

void TransactionQueue::LoadConfiguration(Xml::Section const& section) {
  UpdateConfiguration(section);
}

void TransactionQueue::UpdateConfiguration(Xml::Section const& section) {
  std::chrono::nanoseconds timeout{0};
  // Zero would re-post the timer at once and flood the master.
  Xml::Parameter<std::chrono::nanoseconds>(
      "InquireTimeout", &timeout,
      [](const std::chrono::nanoseconds& value) { return value.count() > 0; })
      .Do(*section[kSection]);
  inquire_timeout_.Set(timeout);
}

void TransactionQueue::SetInquirySender(InquirySender sender) {
  MutexLocker lock(&mutex_);
  inquiry_sender_ = std::move(sender);
}

void TransactionQueue::SetSnapshotDownloader(SnapshotDownloader downloader) {
  MutexLocker lock(&mutex_);
  snapshot_downloader_ = std::move(downloader);
}

uint64_t TransactionQueue::GetNextIndex() {
  MutexLocker lock(&mutex_);
  return next_index_;
}

size_t TransactionQueue::GetHeldCount() {
  MutexLocker lock(&mutex_);
  return catch_up_.HeldCount();
}

bool TransactionQueue::AwaitsJoin() {
  MutexLocker lock(&mutex_);
  return awaiting_join_;
}

void TransactionQueue::Start() { Start(CurrentRoleState(), ""); }

void TransactionQueue::SetExchange(StateExchange* exchange) {
  exchange_.store(exchange, std::memory_order_release);
}

void TransactionQueue::Start(StateType state, const std::string& master) {
  VARDENT_LOG(*this, LoggingLib::Raredump, "Starting.");
  std::deque<Unjoined> refused;
  {
    MutexLocker lock(&mutex_);
    if (!IsNumbering(state) && state != RedundancyTraits::Slave) return;
    StartLocked(state, master);
    refused.swap(unjoined_);
  }
  Refuse(refused);
}

void TransactionQueue::StartLocked(StateType state, const std::string& master) {
  TransactionsJournal* const journal = TransactionsJournal::Instance();
  if (catch_up_.HeldCount() != 0) DropTransactions(QUEUE_STOPPING("Start"));
  ++starts_;
  catch_up_.Reset(state == RedundancyTraits::Slave);
  {
    SpinLocker lock(&announced_lock_);
    announced_ = {master, 0};
  }
  awaiting_join_ = state == RedundancyTraits::Master;
  next_index_ = journal == nullptr ? 0 : journal->GetNextIndex();
  role_ = state;
  master_ = master;
  processing_ = true;
}

void TransactionQueue::StopProcessing() {
  std::deque<Unjoined> refused;
  {
    MutexLocker lock(&mutex_);
    if (!processing_) return;
    VARDENT_LOG(*this, LoggingLib::Raredump, "Stopping.");
    processing_ = false;
    catch_up_.Stop();
    ++starts_;
    awaiting_join_ = false;
    DropTransactions(QUEUE_STOPPING("StopProcessing"));
    refused.swap(unjoined_);
  }
  Refuse(refused);
}

void TransactionQueue::Refuse(const std::deque<Unjoined>& refused) {
  for (const Unjoined& waiting : refused) {
    waiting.transaction->Complete(
        VARDENT_ERROR(0x980097, kSourceFile, __LINE__, "PushToMaster", "Slaves disappeared."));
  }
}

void TransactionQueue::RefuseHeldBefore(Clock::time_point arrived_before) {
  std::deque<Unjoined> late;
  // Called with the redundancy mutex held: never waits for the queue's.
  if (!mutex_.TryLock()) return;
  if (awaiting_join_) {
    while (!unjoined_.empty() && unjoined_.front().arrived < arrived_before) {
      late.push_back(std::move(unjoined_.front()));
      unjoined_.pop_front();
    }
  }
  mutex_.Unlock();
  if (late.empty()) return;
  VARDENT_LOG(*this, LoggingLib::Warning,
              "Slaves have not joined the term: %1% changes refused unnumbered.",
              static_cast<uint64_t>(late.size()));
  Refuse(late);
}

bool TransactionQueue::NumberHeldNow(uint64_t start) {
  if (!mutex_.TryLock()) return false;
  const bool done = start == starts_ && unjoined_.empty();
  if (done) awaiting_join_ = false;
  mutex_.Unlock();
  return done;
}

void TransactionQueue::NumberHeld() {
  const uint64_t start = starts_.load();
  // Called with the redundancy mutex held, so never waits for the queue's:
  // a snapshot of a growing journal may hold it. When it is free and
  // nothing waits, numbering goes on here and now.
  if (NumberHeldNow(start)) return;
  // The numbering of what waited, which may take a snapshot, runs on a
  // pool thread.
  auto number = [this, start] {
    {
      MutexLocker lock(&mutex_);
      if (start != starts_ || !awaiting_join_) return;
      awaiting_join_ = false;
      std::vector<std::shared_ptr<Transaction>> waiting;
      waiting.reserve(unjoined_.size());
      for (Unjoined& entry : unjoined_) waiting.push_back(std::move(entry.transaction));
      unjoined_.clear();
      // Ahead of what came since, in the order they came: once per term.
      if (!incoming_.AddFront(std::move(waiting))) return;
    }
    NumberIncoming(false);
  };
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post(std::move(number));
  } else {
    number();
  }
}

void TransactionQueue::PostStateRecord() {
  if (StateExchange* const exchange = exchange_.load(std::memory_order_acquire)) {
    exchange->PostStateRecord();
  }
}

void TransactionQueue::PushToMaster(const std::shared_ptr<Transaction>& transaction) {
  // The thread that numbers takes it: no wait for the queue mutex.
  if (incoming_.Add(transaction)) NumberIncoming(true);
}

void TransactionQueue::NumberIncoming(bool own) {
  for (size_t takes = 1;; ++takes, own = false) {
    // Armed while this thread goes on numbering: then an idle journal is
    // written by a journal thread, not by this one after the unlock.
    TransactionsJournal::BusyThread busy;
    // What the journal and the answers leave for later runs once the queue
    // mutex is free: the journal write of an idle journal, the answers' sends.
    DeferredCalls after_unlock;
    {
      MutexLocker lock(&mutex_);
      std::vector<std::shared_ptr<Transaction>>& taken = taken_;
      incoming_.Take(taken);
      // A master's replays leave from this thread once the mutex is free:
      // its own flush starts meanwhile on a journal thread.
      if (role_ == RedundancyTraits::Master) busy.Arm();
      // The others' changes may take a while: what this worker was to run
      // next does not wait for them.
      if (!own || taken.size() > 1) AsyncExecutor::ReleaseFollowUp();
      for (const std::shared_ptr<Transaction>& next : taken) {
        // What would have left its own push fails that transaction alone.
        try {
          NumberAndProcess(next);
        } catch (const Error& error) {
          next->Complete(error);
        } catch (const std::exception& exception) {
          next->Complete(ErrorFromException(exception));
        }
      }
      taken.clear();
    }
    // The journal's flush starts now, before the replays leave.
    TransactionsJournal::BusyThread::LetGo();
    if (!incoming_.More()) return;
    busy.Arm();
    // More came meanwhile. This thread numbers it: a pool task would wait
    // for a free worker, and every change pushed meanwhile with it. After
    // kTakesPerTurn takes a pool task goes on, so that a start or stop
    // waiting for the queue mutex gets it first under a steady flow.
    ThreadPool* const pool = ThreadPool::Instance();
    if (pool == nullptr || takes < kTakesPerTurn) continue;
    pool->Post([this] { NumberIncoming(false); });
    AsyncExecutor::ReleaseFollowUp();
    return;
  }
}

void TransactionQueue::NumberAndProcess(const std::shared_ptr<Transaction>& transaction) {
  if (!processing_) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Stopping processing transactions. Reject transaction #%x1%.",
                transaction->GetIndex());
    transaction->Complete(QUEUE_STOPPING("PushToMaster"));
    return;
  }
  if (!IsNumbering(role_)) {
    // Seen as main before the queue restarted as a slave.
    transaction->Complete(QUEUE_WRONG_STATE("PushToMaster"));
    return;
  }
  if (transaction->GetIndex() != 0) {
    VARDENT_LOG(*this, LoggingLib::Major, "Push transaction with id #%x1% on main server.",
                transaction->GetIndex());
    transaction->Complete(VARDENT_ERROR(0x98004D, kSourceFile, 170, "PushToMaster",
                                        "Transaction already had index."));
    return;
  }
  transaction->SetState(role_);
  if (role_ == RedundancyTraits::Master) {
    // Checked before numbering: a change no slave takes must not be
    // applied and journaled first, then reported as failed.
    // A quorum of slaves must be there to take it, and the tail of changes
    // not yet decided by them stays within half the far flush distance, so
    // that a deposed master never numbers beyond its successor's jump.
    ServerRole* const role = ServerRole::Get();
    TransactionsJournal* const journal = TransactionsJournal::Instance();
    const uint64_t tail_limit = (journal == nullptr ? TransactionsJournal::kMinFarFlushDistance
                                                    : journal->GetFarFlushDistance()) /
                                2;
    if (role == nullptr || role->GetSlaveCount() < role->GetRequiredSlaves() ||
        Transaction::GetUndecidedCount() >= tail_limit ||
        (awaiting_join_ && unjoined_.size() >= kMaxWaitingForJoin)) {
      transaction->Complete(
          VARDENT_ERROR(0x980097, kSourceFile, 181, "PushToMaster", "Slaves disappeared."));
      return;
    }
    // Numbered before a slave joined the term, a change could be refused
    // when they never do, and stay in this journal alone.
    if (awaiting_join_) {
      unjoined_.push_back({Clock::now(), transaction});
      return;
    }
  }
  VARDENT_LOG(*this, LoggingLib::Info, "Assigined id #%x1% to transaction.", next_index_);
  transaction->SetIndex(next_index_);
  // A failure completed the transaction; its index goes to the next one.
  if (transaction->Process().GetCode() != 0) return;
  if (!transaction->IsUnchanged()) ++next_index_;
}

void TransactionQueue::PushToSlave(const std::shared_ptr<Transaction>& transaction) {
  // The thread that applies takes it: no wait for the queue mutex.
  if (replays_.Add(transaction)) ApplyReplays();
}

void TransactionQueue::ApplyReplays() {
  const TransactionsJournal::ReplayThread replay;
  for (;;) {
    uint64_t from = 0;
    uint64_t to = 0;
    bool inquire = false;
    std::string master;
    {
      MutexLocker lock(&mutex_);
      std::vector<std::shared_ptr<Transaction>>& taken = taken_replays_;
      replays_.Take(taken);
      bool moved = false;
      for (const std::shared_ptr<Transaction>& next : taken) {
        // What would have left its own push fails that replay alone.
        try {
          moved = TakeReplay(next) || moved;
        } catch (const Error& error) {
          next->Complete(error);
        } catch (const std::exception& exception) {
          next->Complete(ErrorFromException(exception));
        }
      }
      taken.clear();
      // Refusals count too: the master sends what was refused no more.
      inquire = (moved || catch_up_.RefusedUnasked()) && InquiryDue(from, to, master);
    }
    if (inquire) InquireNow(from, to, master);
    if (!replays_.More()) return;
  }
}

bool TransactionQueue::TakeReplay(const std::shared_ptr<Transaction>& transaction) {
  const uint64_t index = transaction->GetIndex();
  ++replays_arrived_;
  if (!processing_) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Stopping processing transactions. Reject transaction #%x1%.", index);
    transaction->Complete(QUEUE_STOPPING("PushToSlave"));
    return false;
  }
  if (role_ != RedundancyTraits::Slave) {
    transaction->Complete(QUEUE_WRONG_STATE("PushToSlave"));
    return false;
  }
  if (index == 0) {
    VARDENT_LOG(*this, LoggingLib::Major, "Push transaction without id on slave.");
    transaction->Complete(
        VARDENT_ERROR(0x98004D, kSourceFile, 210, "PushToSlave", "Transaction without index."));
    return false;
  }
  transaction->SetState(role_);
  catch_up_.Arrived(index);
  VARDENT_LOG(*this, LoggingLib::Info, "Processing transaction #%x1%. Expecting #%x2%.", index,
              next_index_);
  if (index < next_index_) {
    if (AnswerSecondCopy(transaction)) return false;
    const Error error = QUEUE_EXISTENT("PushToSlave", index, next_index_);
    VARDENT_LOG(*this, LoggingLib::Warning, "Transactions queue error: %1%.", error);
    transaction->Complete(error);
    return false;
  }
  if (index > next_index_ || catch_up_.Fenced()) {
    const bool held = catch_up_.Hold(transaction);
    ArmTimer();
    // Dropped unjudged: the master sends it again once the journal here
    // is past it, and it is confirmed then as a copy.
    if (!held) {
      transaction->Complete(VARDENT_ERROR(0x98004C, kSourceFile, __LINE__, "PushToSlave",
                                          "Replay #%x1% dropped: %2% replays wait for #%x3%.",
                                          index, catch_up_.HeldCount(), next_index_));
    }
    return false;
  }
  try {
    ApplyOnSlave(transaction);
    ProcessDisordered();
  } catch (const Error& error) {
    EmergencyDrop(error, "while applying transaction on Slave");
    return false;
  }
  return true;
}

bool TransactionQueue::InquiryDue(uint64_t& from, uint64_t& to, std::string& master) {
  if (!processing_ || role_ != RedundancyTraits::Slave ||
      !catch_up_.NeedsInquiryNow(next_index_, from, to))
    return false;
  master = master_;
  return true;
}

void TransactionQueue::InquireNow(uint64_t from, uint64_t to, const std::string& master) {
  // A slave started without its master's address has none to ask.
  if (master.empty()) return;
  InquireTransactions(from, to, master);
}

void TransactionQueue::ApplyOnSlave(const std::shared_ptr<Transaction>& transaction) {
  const uint64_t checksum = SlaveCatchUp::RecordChecksum(*transaction);
  // Counts the completion, whichever way it comes, after the reply.
  transaction->AddHandler(
      [tracker = written_, weak = std::weak_ptr<Transaction>(transaction)](const Error& result) {
        if (const std::shared_ptr<Transaction> self = weak.lock()) self->Complete(result);
        tracker->OnCompleted();
      });
  ++pushed_;
  // Answered with its failure already; the slave cannot go on past it.
  if (const Error failure = transaction->Process(); failure.GetCode() != 0) throw failure;
  catch_up_.Applied(next_index_, checksum);
  ++next_index_;
}

bool TransactionQueue::AnswerSecondCopy(const std::shared_ptr<Transaction>& transaction) {
  if (!catch_up_.HoldsCopy(*transaction)) return false;
  written_->AnswerAfter(pushed_, transaction);
  return true;
}

void TransactionQueue::WriteTracker::OnCompleted() {
  std::vector<std::shared_ptr<Transaction>> due;
  {
    std::lock_guard lock(mutex);
    ++completed;
    while (!waiting.empty() && waiting.front().first <= completed) {
      due.push_back(std::move(waiting.front().second));
      waiting.pop_front();
    }
  }
  for (const std::shared_ptr<Transaction>& copy : due) copy->Complete(Success());
}

void TransactionQueue::WriteTracker::AnswerAfter(uint64_t count,
                                                 const std::shared_ptr<Transaction>& copy) {
  {
    std::lock_guard lock(mutex);
    if (completed < count) {
      waiting.emplace_back(count, copy);
      return;
    }
  }
  copy->Complete(Success());
}

void TransactionQueue::ProcessDisordered() {
  while (const std::shared_ptr<Transaction> transaction = catch_up_.TakeDue(next_index_)) {
    const uint64_t index = transaction->GetIndex();
    if (index == next_index_) {
      ApplyOnSlave(transaction);
      continue;
    }
    if (AnswerSecondCopy(transaction)) continue;
    const Error error = QUEUE_EXISTENT("ProcessDisordered", index, next_index_);
    VARDENT_LOG(*this, LoggingLib::Warning, "Disordered queue error: %1%.", error);
    transaction->Complete(error);
  }
}

void TransactionQueue::DropTransactions(const Error& reason) {
  for (const std::shared_ptr<Transaction>& transaction : catch_up_.DropHeld()) {
    transaction->Complete(VARDENT_ERROR(0x98004C, kSourceFile, 265, "DropTransactions",
                                        "Transaction is dropped by reason {%1%}.", reason));
  }
}

void TransactionQueue::EmergencyDrop(const Error& error, const char* where) {
  VARDENT_LOG(*this, LoggingLib::Critical, "Emergency drop transactions by reason {%1%} %2%.",
              error, where);
  DropTransactions(error);
  PostGoInitial();
}

void TransactionQueue::ArmTimer() {
  if (inquiring_) return;
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) return;
  inquiring_ = true;
  pool->PostAfter(GetInquireTimeout(),
                  [this, seen = next_index_, arrivals = catch_up_.AnswerArrivals()] {
                    OnInquireTimeout(seen, arrivals);
                  });
}

void TransactionQueue::OnInquiryEnded() {
  MutexLocker lock(&mutex_);
  catch_up_.InquiryEnded();
}

void TransactionQueue::OnInquireTimeout(uint64_t seen, uint64_t arrivals) {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string master;
  {
    MutexLocker lock(&mutex_);
    inquiring_ = false;
    if (!processing_ || role_ != RedundancyTraits::Slave || !catch_up_.Waiting(next_index_)) return;
    // A download moves the next index or ends by itself; an answer on its
    // way lands or stops coming.
    if (next_index_ != seen || catch_up_.Downloading() || catch_up_.AnswerOnItsWay(arrivals)) {
      ArmTimer();
      return;
    }
    // A fenced slave asks even for nothing: the answer lifts the fence.
    if (!catch_up_.MissingRange(next_index_, from, to, true) && !catch_up_.Fenced()) return;
    master = master_;
    ArmTimer();
  }
  InquireNow(from, to, master);
}

void TransactionQueue::OnMasterAnnounced(const std::string& host, uint64_t announced) {
  // Kept whatever the mutex: the answer that lifts the fence weighs the
  // master's term by it. Only the start's master's counts.
  {
    SpinLocker lock(&announced_lock_);
    if (!announced_.master.empty() && host != announced_.master) return;
    announced_.index = announced;
  }
  // Called by the state exchange, which must not wait: while a snapshot is
  // installed or written under the mutex, the rest is skipped and the next
  // record, one SendPeriod on, brings it again.
  if (!mutex_.TryLock()) return;
  if (processing_ && role_ == RedundancyTraits::Slave && (master_.empty() || host == master_)) {
    catch_up_.Announced(announced);
    if (catch_up_.Waiting(next_index_)) ArmTimer();
  }
  mutex_.Unlock();
}

Clock::time_point TransactionQueue::StalledSince() {
  // Called by the state exchange, which must not wait. A busy queue is
  // writing or installing a snapshot, and moves on by itself.
  if (!mutex_.TryLock()) {
    busy_seen_.store(true, std::memory_order_relaxed);
    return Clock::time_point{};
  }
  const bool busy = busy_seen_.exchange(false, std::memory_order_relaxed);
  const Clock::time_point since = catch_up_.StalledSince(
      processing_ && role_ == RedundancyTraits::Slave, next_index_, replays_arrived_, busy);
  mutex_.Unlock();
  return since;
}

void TransactionQueue::InquireAgain() {
  if (!mutex_.TryLock()) return;
  uint64_t from = 0;
  uint64_t to = 0;
  std::string master;
  // As the timer asks, whether the next index moved or not.
  const bool ask = processing_ && role_ == RedundancyTraits::Slave && !catch_up_.Downloading() &&
                   catch_up_.Waiting(next_index_) &&
                   (catch_up_.MissingRange(next_index_, from, to, true) || catch_up_.Fenced());
  if (ask) master = master_;
  mutex_.Unlock();
  if (!ask) return;
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post([this, from, to, master] { InquireNow(from, to, master); });
  }
}

void TransactionQueue::InquireTransactions(uint64_t from, uint64_t to, const std::string& master) {
  // The master resends at most a window at once; the next is asked as soon
  // as it has landed.
  if (to > from && to - from > SlaveCatchUp::kInquiryWindow)
    to = from + SlaveCatchUp::kInquiryWindow;
  VARDENT_LOG(*this, LoggingLib::Event, "Request transactions #%x1% - #%x2% from %3%.", from, to,
              master);
  InquirySender sender;
  {
    MutexLocker lock(&mutex_);
    sender = inquiry_sender_;
    catch_up_.Inquired(from, to);
    // Without a sender no answer comes to wait for.
    if (!sender) catch_up_.InquiryEnded();
  }
  if (sender) sender(master, from, to);
}

void TransactionQueue::OnTransactionsInquired(const std::string& host, const SnapshotDigest& digest,
                                              uint64_t index) {
  SnapshotDownloader downloader;
  uint64_t start = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  std::string master;
  bool follow = false;
  {
    MutexLocker lock(&mutex_);
    if (!processing_ || role_ != RedundancyTraits::Slave) return;
    if (!master_.empty() && host != master_) return;
    catch_up_.InquiryEnded();
    TransactionsJournal* const own = TransactionsJournal::Instance();
    MastersAnswer answer;
    answer.fenced = catch_up_.Fenced();
    {
      SpinLocker spin(&announced_lock_);
      answer.announced = announced_.index;
    }
    answer.own_election = own == nullptr ? 0 : own->GetElectionIndex();
    answer.next = next_index_;
    answer.first = index;
    // Asked once, by the answer that lifts the fence of a new start.
    answer.diverges = catch_up_.Fenced() && next_index_ >= index && own != nullptr &&
                      own->DivergesFrom(digest, index);
    answer.replacing = catch_up_.ReplacingState();
    const AnswerVerdict verdict = WeighMastersAnswer(answer);
    if (verdict == AnswerVerdict::kWait) {
      // Until the master's record came, the fence stays and the timer asks
      // again.
      ArmTimer();
      return;
    }
    if (verdict == AnswerVerdict::kLeave) {
      // Serving it, this server would make with it a quorum that shares no
      // history: it holds changes of a later term than that master's.
      VARDENT_LOG(*this, LoggingLib::Warning,
                  "Master %1% is of an earlier term (#%x2%) than this server's history (#%x3%): "
                  "leaving it.",
                  host, std::max(index, answer.announced), answer.own_election);
      PostGoInitial();
      return;
    }
    catch_up_.SeeTerm(index);
    if (verdict == AnswerVerdict::kFollow) {
      // The missing transactions are on their way.
      if (!catch_up_.Fenced()) return;
      catch_up_.LiftFence();
      // Its own far flush's journal, if that is the master's, is now the
      // master's term: the record below tells it so.
      if (own != nullptr) own->JoinMastersTerm(digest, index);
      try {
        ProcessDisordered();
      } catch (const Error& error) {
        EmergencyDrop(error, "while applying transaction on Slave");
      }
      PostStateRecord();
      // What it held behind the fence may lie past a gap.
      follow = true;
      if (!InquiryDue(from, to, master)) return;
    } else {
      if (verdict == AnswerVerdict::kReplaceState) {
        VARDENT_LOG(*this, LoggingLib::Event,
                    "Own journal is a term nobody joined: taking the state of %1% at #%x2%.", host,
                    index);
        catch_up_.ReplaceState();
      }
      if (!catch_up_.BeginDownload()) return;
      downloader = snapshot_downloader_;
      start = starts_.load();
    }
  }
  if (follow) {
    InquireNow(from, to, master);
    return;
  }
  TransactionsJournal* const journal = TransactionsJournal::Instance();
  std::shared_ptr<MemoryBuffer> snapshot;
  try {
    if (journal != nullptr) snapshot = journal->GetSnapshot(digest);
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Event,
                "Failed to open local snapshot, falling back to download: %1%", error);
  }
  if (snapshot != nullptr) {
    SetDatabaseState(start, digest, index, std::move(snapshot));
    return;
  }
  std::string path;
  std::shared_ptr<File> file;
  try {
    if (journal == nullptr || !downloader)
      VARDENT_THROW(0x980097, kSourceFile, 360, "OnTransactionsInquired",
                    "Client transport is not running.");
    file = journal->CreateTemporarySnapshotFile(path);
  } catch (const Error& error) {
    OnSnapshotDownloaded(start, path, digest, index, error);
    return;
  }
  VARDENT_LOG(*this, LoggingLib::Event, "Downloading snapshot from %1%.", host);
  downloader(host, digest, file, [this, start, path, digest, index](const Error& result) {
    OnSnapshotDownloaded(start, path, digest, index, result);
  });
}

bool TransactionQueue::IsCurrent(uint64_t start) const { return start == starts_.load(); }

void TransactionQueue::OnSnapshotDownloaded(uint64_t start, const std::string& path,
                                            const SnapshotDigest& digest, uint64_t index,
                                            const Error& result) {
  std::shared_ptr<MemoryBuffer> snapshot;
  if (result.GetCode() == 0 && !IsCurrent(start)) {
    // Fetched for a start that is over, perhaps from a master this server
    // no longer follows, whose state may hold changes nobody acknowledged.
    unlink(path.c_str());
    VARDENT_LOG(*this, LoggingLib::Event,
                "Snapshot received for an earlier start: dropped, not installed.");
    return;
  }
  if (result.GetCode() != 0) {
    if (!path.empty()) unlink(path.c_str());
    VARDENT_LOG(*this, LoggingLib::Warning, "Downloading snapshot failed: %1%.", result);
  } else {
    VARDENT_LOG(*this, LoggingLib::Event, "Snapshot received successfully.");
    try {
      TransactionsJournal* const journal = TransactionsJournal::Instance();
      if (journal == nullptr)
        VARDENT_THROW(0x980097, kSourceFile, 385, "OnSnapshotDownloaded",
                      "Transactions journal is not running.");
      snapshot = journal->AddSnapshot(path, digest);
    } catch (const Error& error) {
      unlink(path.c_str());
      VARDENT_LOG(*this, LoggingLib::Major, "Failed to validate downloaded snapshot: %1%", error);
    }
  }
  if (snapshot != nullptr) {
    SetDatabaseState(start, digest, index, std::move(snapshot));
    return;
  }
  MutexLocker lock(&mutex_);
  if (start == starts_) catch_up_.EndDownload();
}

void TransactionQueue::SetDatabaseState(uint64_t start, const SnapshotDigest& digest,
                                        uint64_t index, std::shared_ptr<MemoryBuffer> snapshot) {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string master;
  {
    MutexLocker lock(&mutex_);
    // The snapshot of a start that is over is not this master's state.
    if (start != starts_) return;
    catch_up_.EndDownload();
    if (!processing_ || role_ != RedundancyTraits::Slave ||
        (next_index_ >= index && !catch_up_.ReplacingState()))
      return;
    try {
      if (TransactionsJournal* const journal = TransactionsJournal::Instance())
        journal->SetDatabaseState(digest, index, std::move(snapshot));
      next_index_ = index;
      catch_up_.Installed(index);
      ProcessDisordered();
    } catch (const Error& error) {
      EmergencyDrop(error, "while setting database state");
      return;
    }
    PostStateRecord();
    // What it held beyond the state may still lie past a gap.
    if (!InquiryDue(from, to, master)) return;
  }
  InquireNow(from, to, master);
}

}  // namespace Vardent
