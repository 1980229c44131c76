// The transaction's road through database, slaves and journal, and its
// completion.
#include "metadata_server/transaction.h"

#include <mutex>
#include <set>
#include <utility>

#include "common/buffer_serialization.h"
#include "common/clock.h"
#include "common/result_collector.h"
#include "common/thread_pool.h"
#include "connection_manager/request.h"
#include "logging_lib/level.h"
#include "metadata_server/replay_resend.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

// Where its errors were first raised; logs and tests know them by it.
constexpr char kSourceFile[] = "metadata_server/transactions_journal/transaction";

// Execute's refusal keeps the queue's source, where it was first raised.
constexpr char kQueueSourceFile[] = "metadata_server/transaction_queue";

// The seams, set at start (and by tests) and copied out by each use.
struct Seams {
  std::mutex mutex;
  Transaction::JournalPush push;
  Transaction::RequestSender sender;
};

Seams& GetSeams() {
  static Seams seams;
  return seams;
}

Transaction::JournalPush GetJournalPush() {
  Seams& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  return seams.push;
}

Transaction::RequestSender GetRequestSender() {
  Seams& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  return seams.sender;
}

Error NoTransport() {
  return VARDENT_ERROR(0x980097, kSourceFile, 52, "ToRedundancy",
                       "Client transport is not running.");
}

// Without a pool (tests of single steps) the task runs here.
void PostTask(std::function<void()> task) {
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post(std::move(task));
  } else {
    task();
  }
}

// The answer to a change that the journal does not see (it changed nothing
// or failed to apply), which comes from memory: refused as the journal
// refuses queries once it failed, for the memory then holds changes the
// disk lacks.
Error FromMemory(const Error& result) {
  if (const TransactionsJournal* const journal = TransactionsJournal::Instance()) {
    try {
      journal->CheckServable();
    } catch (const Error& error) {
      return error;
    }
  }
  return result;
}

// The answer to a numbered change that too few slaves took: it is in this
// master's journal, and maybe in a slave's, so a later master may still
// hold it. Clients must not read it as undone, as they may a refusal
// before numbering (0x980097).
Error NotTaken(const Error& cause) {
  return VARDENT_ERROR(0x98004C, kSourceFile, __LINE__, "ToRedundancy",
                       "Not taken by the slaves; the change may still be applied: {%1%}.", cause);
}

// Sends `self`'s replay to `host` for the collector's `reply`. A slave's
// drop waits to go again (ReplayResends) unless the change is decided.
void SendReplay(const std::shared_ptr<Transaction>& self, const std::string& host, uint64_t term,
                const std::shared_ptr<std::atomic<bool>>& decided, Transaction::Handler reply) {
  const Transaction::RequestSender sender = GetRequestSender();
  if (!sender) {
    PostCallback(reply, NoTransport());
    return;
  }
  sender(host, self->MakeSlaveRequest(),
         [self, host, term, decided, reply = std::move(reply)](const Error& result) mutable {
           if (!ReplayResends::IsDrop(result) || decided->load(std::memory_order_acquire)) {
             reply(result);
             return;
           }
           ReplayResends::Wait({host, self->GetIndex(), term, decided,
                                [self, host, term, decided](Transaction::Handler again) {
                                  SendReplay(self, host, term, decided, std::move(again));
                                },
                                std::move(reply), result});
         });
}

}  // namespace

void Transaction::SetJournalPush(JournalPush push) {
  Seams& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.push = std::move(push);
}

void Transaction::SetRequestSender(RequestSender sender) {
  const bool gone = !sender;
  {
    Seams& seams = GetSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    seams.sender = std::move(sender);
  }
  // What waited to go again has no transport left.
  if (gone) ReplayResends::AnswerAll();
}

void Transaction::Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) {
  JournalRecord::Deserialize(buffer, context);
  unchanged_ = false;
}

void Transaction::Execute(Handler completion) {
  const TransactionQueue::StateType state = CurrentRoleState();
  state_ = state;
  handlers_.clear();
  handlers_.push_back(std::move(completion));
  TransactionQueue* const queue = TransactionQueue::Instance();
  if (queue != nullptr && IsMainState()) {
    queue->PushToMaster(shared_from_this());
  } else if (queue != nullptr && state == RedundancyTraits::Slave) {
    queue->PushToSlave(shared_from_this());
  } else {
    Complete(VARDENT_ERROR(0x980097, kQueueSourceFile, __LINE__, "Execute", "Wrong MDS state."));
  }
}

void Transaction::CheckRecordSize() const {
  const uint64_t size = GetSize();
  if (size <= kMaxBodySize) return;
  VARDENT_THROW(0x980834, kSourceFile, 98, "CheckRecordSize",
                "Cannot serialize data. Not enough space in the buffer: %1%, required %2%. ",
                kMaxBodySize, size);
}

Error Transaction::Process() {
  try {
    CheckRecordSize();
  } catch (const Error& error) {
    Complete(error);
    return error;
  }
  try {
    Apply();
  } catch (const Error& error) {
    Complete(state_ == RedundancyTraits::Slave ? error : FromMemory(error));
    return error;
  }
  if (state_ == RedundancyTraits::Master) {
    // Both halves report to one collector, which calls the handler on the
    // thread of the deciding report: a journal batch's completion or a run
    // of a slave's replies, each a scope that holds the answers back until
    // it ends, so that one connection's answers leave in one write and
    // the writes to many clients spread over the pool.
    Handler handler = PopHandler(handlers_);
    if (!handler) handler = [](const Error&) {};
    handlers_.clear();
    for (Handler& half : MakeHandler(2, std::move(handler), Delivery::kInline)) {
      handlers_.push_back(std::move(half));
    }
    ToRedundancy();
  }
  ToJournal();
  return Success();
}

void Transaction::Apply(bool debug) {
  if (debug) VARDENT_LOG(*this, LoggingLib::Debug, "Applying transaction #%x1%", index_);
  try {
    DoApply();
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Can't apply transaction #%x1% to database. Reason: {%2%}", index_, error);
    throw;
  }
}

void Transaction::ToRedundancy() {
  if (unchanged_) {
    Complete(Success());
    return;
  }
  std::shared_ptr<const std::set<std::string>> slaves;
  uint64_t required = 1;
  uint64_t term = 0;
  if (ServerRole* const role = ServerRole::Get()) {
    slaves = role->GetSlaves();
    required = role->GetRequiredSlaves();
    term = role->CurrentTerm();
  }
  if (slaves == nullptr || slaves->empty() || slaves->size() < required) {
    // Applied and journaled here already: not a refusal that undoes it.
    Complete(
        NotTaken(VARDENT_ERROR(0x980097, kSourceFile, 141, "ToRedundancy", "Slaves disappeared.")));
    return;
  }
  Handler handler = PopHandler(handlers_);
  // A quorum of slaves decides; until then the change counts as undecided.
  undecided_.fetch_add(1, std::memory_order_relaxed);
  auto decided = std::make_shared<std::atomic<bool>>(false);
  ResultHandlers replies = MakeRedundancyHandler(
      static_cast<int64_t>(slaves->size()), static_cast<int64_t>(required),
      [index = index_, term, decided, handler = std::move(handler)](const Error& result) mutable {
        decided->store(true, std::memory_order_release);
        undecided_.fetch_sub(1, std::memory_order_relaxed);
        CheckResult(result, index, term, std::move(handler));
      },
      Delivery::kInline);
  // The set is in ascending text order; each slave gets its own replay.
  for (const std::string& host : *slaves) {
    SendReplay(shared_from_this(), host, term, decided, PopHandler(replies));
  }
}

void Transaction::CheckResult(const Error& result, uint64_t index, uint64_t term, Handler handler) {
  if (result.GetCode() == 0) {
    if (handler) handler(result);
    return;
  }
  // Weighed before the answer goes, so that whoever has the answer finds
  // it weighed. A failure that comes late (its replays held up in a slave)
  // may find the server elected again since, or following another master.
  const ServerRole* const role = ServerRole::Get();
  const bool ends_term = role != nullptr && term != 0 && role->CurrentTerm() == term;
  if (ends_term) {
    VARDENT_LOG(LoggingClassStatic(), LoggingLib::Critical,
                "Transaction #%x1% failed with error {%2%}. Going to Initial state.", index,
                result);
  } else {
    VARDENT_LOG(LoggingClassStatic(), LoggingLib::Warning,
                "Transaction #%x1% failed with error {%2%} after the master's term that sent it "
                "ended: the current role stays.",
                index, result);
  }
  if (handler) handler(NotTaken(result));
  if (!ends_term) return;
  PostTask([term] {
    if (ServerRole* const role = ServerRole::Get()) role->LeaveTerm(term);
  });
}

void Transaction::ToJournal() {
  if (unchanged_ && state_ != RedundancyTraits::Slave) {
    Complete(FromMemory(Success()));
    return;
  }
  const JournalPush push = GetJournalPush();
  if (!push) {
    Complete(VARDENT_ERROR(0x980097, kSourceFile, 175, "ToJournal",
                           "Transactions journal is not running."));
    return;
  }
  push(shared_from_this());
}

void Transaction::SendToSlave(const std::string& host) {
  Handler logged = [index = index_](const Error& result) {
    if (result.GetCode() != 0) {
      VARDENT_LOG(LoggingClassStatic(), LoggingLib::Major,
                  "Received error {%2%} in transaction #%x1% from slave.", index, result);
    } else {
      VARDENT_LOG(LoggingClassStatic(), LoggingLib::Info,
                  "Transaction #%x1% successfully transferred to slave.", index);
    }
  };
  const RequestSender sender = GetRequestSender();
  if (!sender) {
    PostCallback(logged, NoTransport());
    return;
  }
  sender(host, MakeSlaveRequest(), std::move(logged));
}

void Transaction::Complete(const Error& result) {
  if (handlers_.empty()) return;
  PopHandler(handlers_)(result);
}

void Transaction::SetIndex(uint64_t index) {
  index_ = index;
  time_ = GetSystemTime();
}

bool Transaction::IsMainState() const {
  return state_ == RedundancyTraits::Master || state_ == RedundancyTraits::Solo;
}

bool Transaction::AssignLockId(uint64_t& lockId) const {
  if (!IsMainState()) return false;
  if (lockId != 0) return true;
  lockId = ~index_;
  return false;
}

}  // namespace Vardent
