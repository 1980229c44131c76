// The base of transactions: one numbered, time-stamped change of the namespace,
// and its road through the database, the slaves and the journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "connection_manager/small_vector.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/transactions_journal/journal_record.h"

namespace Vardent {

class BasicRequest;

// Each class applies one database operation with its fields; its journal
// body is the record's (index, time) and then those fields.
// Held through std::shared_ptr by everyone who keeps it beyond a call. The
// queue, the journal and the replication each take their turn in order, so
// its fields need no lock; each handler is called once.
class Transaction : public JournalRecord, public std::enable_shared_from_this<Transaction> {
 public:
  using Handler = std::function<void(const Error&)>;
  // Where the journal half goes: the journal writer's push, which completes
  // the transaction once its record is written.
  using JournalPush = std::function<void(const std::shared_ptr<Transaction>&)>;
  // Sends `request` to the server at `host` ("address:port") and reports the
  // reply's result code, or the transport's failure, once to `handler`: the
  // client transport's request execution.
  using RequestSender = std::function<void(const std::string& host,
                                           std::shared_ptr<BasicRequest> request, Handler handler)>;

  Transaction() = default;
  ~Transaction() override = default;

  // A reader may read over an object it read before.
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override;

  // A new replay of this transaction for one slave; null for a class that
  // is never replayed.
  virtual std::shared_ptr<BasicRequest> MakeSlaveRequest() = 0;

  // Routes the transaction by the redundancy state to the transaction
  // queue, which completes it once through `completion`; in any state but
  // Master, Slave and Solo completes it with 0x980097 "Wrong MDS state.".
  void Execute(Handler completion);

  // Throws 0x980834 when the record would not fit the journal writer's
  // buffer: such a transaction is refused before it is numbered or applied.
  void CheckRecordSize() const;

  // The road once the queue has numbered it, with the queue's mutex held:
  // Apply, then on a Master the replays (ToRedundancy) beside the journal
  // (ToJournal), whose results meet in one collector. A record too large
  // or a failed apply completes the transaction with that failure, which
  // is returned; nothing is sent or journaled then.
  Error Process();

  // Apply at the level the transactions' log context has now.
  void Apply() { Apply(IsEnabled(LoggingLib::Debug)); }
  void Apply(bool debug) override;

  // The master's slave half: the replay to every slave. Done with success
  // once the quorum's share of them (GetRequiredSlaves) took it, or with the
  // failure after which too few are left to reach that share (then the
  // server is sent to Initial), on the thread of the answer that decides;
  // refused at once ("Slaves disappeared.") while fewer slaves follow than
  // that share. A slave's drop (0x98004C) is no failure: that replay goes
  // again once the slave is past it (ReplayResends). Nothing is sent for an
  // unchanged transaction.
  void ToRedundancy();
  // The journal half: pushes the transaction, unless the master left it
  // unchanged; then it is answered at once, refused once the journal failed.
  void ToJournal();

  // Sends the transaction to the slave at `host` and logs its answer; for
  // the journal answering a slave's inquiry. Virtual for tests.
  void SendToSlave(const std::string& host) override;

  // Calls the last pending handler with `result` and drops it; nothing when
  // none is left.
  void Complete(const Error& result) override;

  // Numbers the transaction and stamps it with the current wall-clock time.
  void SetIndex(uint64_t index);

  bool IsUnchanged() const { return unchanged_; }
  uint8_t GetState() const { return state_; }
  // Whether it was executed as Master or Solo: only then may the database
  // judge leases and invent lock ids. False on a slave and in replay.
  bool IsMainState() const;

  // The redundancy state read when the transaction entered the queue.
  void SetState(uint8_t state) { state_ = state; }
  // Complete calls the handlers last added first.
  void AddHandler(Handler handler) { handlers_.push_back(std::move(handler)); }

  // The seams to the journal writer and the client transport. Until they
  // are set, the half that needs one completes with 0x980097.
  static void SetJournalPush(JournalPush push);
  static void SetRequestSender(RequestSender sender);

  // Transactions whose replays are out and not yet decided by a quorum of
  // slaves: the master bounds this tail.
  static uint64_t GetUndecidedCount() { return undecided_.load(std::memory_order_relaxed); }

 protected:
  // Calls the class's database operation with its fields.
  virtual void DoApply() = 0;

  // The database operation changed nothing: nothing is journaled or sent.
  void SetUnchanged() { unchanged_ = true; }

  // For the request part of the class, which reads and writes them in place.
  uint64_t& IndexField() { return index_; }
  uint64_t& TimeField() { return time_; }

  // The lock id rule: on a main server a zero `lockId` becomes the inverted
  // index, which no client chooses; returns whether the client gave the id.
  // Elsewhere the id stays as received and is not the client's.
  bool AssignLockId(uint64_t& lockId) const;

 private:
  // The collector's callback for the slave half: calls `handler` with
  // `result`; a failure also ends the master's `term` that sent the change
  // (ServerRole::LeaveTerm), on the pool, when the server still holds it.
  static void CheckResult(const Error& result, uint64_t index, uint64_t term, Handler handler);

  bool unchanged_ = false;
  uint8_t state_ = 0;  // 0 for one read back from the journal
  // A client's completion and, on a master or slave, the one more the queue
  // adds fit in place: no allocation for the list.
  SmallVector<Handler, 2> handlers_;

  inline static std::atomic<uint64_t> undecided_{0};
};

}  // namespace Vardent
