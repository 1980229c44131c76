// The queue that puts transactions into their order: numbers and applies
// them on a master (and Solo), applies replays strictly in index order on a
// slave and catches a slave up after a gap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "common/hand_off.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_annotations.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/redundancy/role_follower.h"
#include "metadata_server/slave_catch_up.h"
#include "metadata_server/transaction.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"
#include "requests/reported_states.h"

namespace Vardent {

class MemoryBuffer;

// Configuration, below the service section: TransactionQueue/InquireTimeout,
// a required duration above zero (re-read on reload).
//
// Lock order: the redundancy mutex, then the queue mutex, then what
// Transaction::Process takes (database, slaves lock, journal). The queue
// never waits for the redundancy mutex while it holds its own: the switch
// to Initial is posted (PostGoInitial), and the master's address is the one
// Start was given.
//
// Log context "TransactionQueue".
class TransactionQueue : public Module<TransactionQueue>,
                         public RoleFollower,
                         public LoggingLib::LoggingClass {
 public:
  using StateType = RoleFollower::StateType;
  using Handler = Transaction::Handler;
  // Sends the InquireTransactions request for [from, to) to the master at
  // `host`; its reply must reach OnTransactionsInquired. The service sends
  // it through the client connection manager; tests observe it here.
  using InquirySender = std::function<void(const std::string& host, uint64_t from, uint64_t to)>;
  // Downloads the snapshot `digest` from `host` into `file` and reports the
  // result once to `done`.
  using SnapshotDownloader =
      std::function<void(const std::string& host, const SnapshotDigest& digest,
                         std::shared_ptr<File> file, Handler done)>;

  TransactionQueue();
  ~TransactionQueue() override;

  void LoadConfiguration(Xml::Section const& section) override;
  void UpdateConfiguration(Xml::Section const& section) override;

  void SetExchange(StateExchange* exchange) override;
  // Reloads the next index from the journal, which the redundancy module
  // prepared for the role of `state`, and starts processing in that role.
  // A slave follows `master` ("address:port") and applies nothing until
  // that master answered an inquiry. A master numbers nothing until
  // NumberHeld: changes pushed before wait, in order, up to
  // kMaxWaitingForJoin; beyond, on RefuseHeldBefore and on a stop or
  // another start, they are refused unnumbered. A download still running
  // belongs to the start before: its snapshot is never installed.
  void Start(StateType state, const std::string& master) override;
  // Starts for the current redundancy state.
  void Start();
  // Stops processing; held transactions are dropped.
  void StopProcessing() override;
  void Stop() { StopProcessing(); }

  // Numbers and processes one client transaction (Master, Solo). When
  // another thread numbers, it takes the transaction, in arrival order, and
  // this returns at once.
  void PushToMaster(const std::shared_ptr<Transaction>& transaction);
  // Orders and processes one replayed transaction (Slave). When another
  // thread applies, it takes the replay, in arrival order, and this returns
  // at once: a growth snapshot holds the queue for seconds, and a replay
  // waiting for it would hold its connection's next requests, the master's
  // state records among them.
  void PushToSlave(const std::shared_ptr<Transaction>& transaction);

  // The master's answer to an inquiry: the digest its journal starts from
  // and that journal's first index. Answers from other hosts are ignored.
  void OnTransactionsInquired(const std::string& host, const SnapshotDigest& digest,
                              uint64_t index);
  // Sends the inquiry for [from, to) to `master`.
  void InquireTransactions(uint64_t from, uint64_t to, const std::string& master) override;
  // Numbers the changes that waited for the slaves to join, then the rest.
  void NumberHeld() override;
  void RefuseHeldBefore(Clock::time_point arrived_before) override;
  // An inquiry sent was answered or failed: the timer no longer waits for
  // its answer to begin.
  void OnInquiryEnded();
  // The inquiry timer's run, armed when the next index was `seen` and the
  // catch-up had counted `arrivals` of the inquired replays: asks the
  // master Start was given, after releasing the queue mutex, unless the
  // last inquiry's answer is still on its way; a slave started without a
  // master asks nothing.
  void OnInquireTimeout(uint64_t seen, uint64_t arrivals);
  // The index that master `host` announced in its state record (its
  // election index: its next index once its term holds a change). A slave
  // behind it whose next index has not moved for InquireTimeout
  // inquires the rest, whether or not it holds later replays: the last
  // replays sent to it may have been lost, and nothing else would come.
  // The answer that lifts a slave's fence weighs the master's term by it:
  // until one came, the fence stays. Another master's index is ignored.
  // Never waits for the queue's mutex: taken while it is busy, only the
  // weighing keeps the index, as the next record repeats it.
  void OnMasterAnnounced(const std::string& host, uint64_t announced) override;

  // Takes the queue mutex only through TryLock.
  Clock::time_point StalledSince() override;
  // Skipped while the mutex is busy; the inquiry goes from the pool.
  void InquireAgain() override;

  // ---- Seams; set before Start ----
  void SetInquirySender(InquirySender sender);
  void SetSnapshotDownloader(SnapshotDownloader downloader);

  // For tests.
  uint64_t GetNextIndex();
  size_t GetHeldCount();
  // Whether a master still waits for its slaves to join its term.
  bool AwaitsJoin();

  // Takes of pushed changes one thread makes in a row before a pool task
  // goes on with the numbering.
  static constexpr size_t kTakesPerTurn = 64;
  // Changes a new master keeps until its slaves joined the term; beyond,
  // they are refused unnumbered.
  static constexpr size_t kMaxWaitingForJoin = 4096;

 private:
  // A change that waits for the slaves to join the term since `arrived`.
  struct Unjoined {
    Clock::time_point arrived;
    std::shared_ptr<Transaction> transaction;
  };
  // Counts the completions of the replays a slave handed to Process and
  // answers second copies once everything before them has been completed.
  // Shared with the completions, which may run after the queue is gone.
  struct WriteTracker {
    std::mutex mutex;
    // Guarded by mutex: completions seen and copies waiting for a count.
    uint64_t completed = 0;
    std::deque<std::pair<uint64_t, std::shared_ptr<Transaction>>> waiting;

    void OnCompleted();
    // Completes `copy` with success once `count` completions were seen.
    void AnswerAfter(uint64_t count, const std::shared_ptr<Transaction>& copy);
  };

  // Numbers what PushToMaster was given until none is left, one take at a
  // time under the queue mutex; `own` when the first take holds the
  // caller's own transaction.
  void NumberIncoming(bool own);

  // Applies what PushToSlave was given until none is left, one take at a
  // time under the queue mutex.
  void ApplyReplays();

  // Orders and processes one replay given to PushToSlave; true when it was
  // applied, after which an inquiry may be due.
  bool TakeReplay(const std::shared_ptr<Transaction>& transaction) REQUIRES(mutex_);
  // Numbers and processes a transaction given to PushToMaster.
  void NumberAndProcess(const std::shared_ptr<Transaction>& transaction) REQUIRES(mutex_);
  // Processes the due replay `transaction` on a slave: tracks its journal
  // write, remembers its body and moves the next index; an Error goes on.
  void ApplyOnSlave(const std::shared_ptr<Transaction>& transaction) REQUIRES(mutex_);
  // Whether a replay below the next index is a change the slave holds
  // (SlaveCatchUp::HoldsCopy). It is answered with success once everything
  // pushed before it is written.
  bool AnswerSecondCopy(const std::shared_ptr<Transaction>& transaction) REQUIRES(mutex_);
  // Applies the held transactions that became due; an Error goes on.
  void ProcessDisordered() REQUIRES(mutex_);
  void DropTransactions(const Error& reason) REQUIRES(mutex_);
  void ArmTimer() REQUIRES(mutex_);
  // Whether a slave must ask for [from, to) of `master` at once, its next
  // index no longer able to arrive by itself (SlaveCatchUp::NeedsInquiryNow):
  // checked wherever that index moves or a replay is refused, since the
  // timer would ask only InquireTimeout later.
  bool InquiryDue(uint64_t& from, uint64_t& to, std::string& master) REQUIRES(mutex_);
  // Sends the inquiry InquiryDue asked for.
  void InquireNow(uint64_t from, uint64_t to, const std::string& master) EXCLUDES(mutex_);
  // Drops everything held and posts the switch to Initial.
  void EmergencyDrop(const Error& error, const char* where) REQUIRES(mutex_);
  // Start's steps under the mutex; what waited for a join is left in
  // unjoined_ for the caller to refuse.
  void StartLocked(StateType state, const std::string& master) REQUIRES(mutex_);
  // Refuses changes that waited for the slaves to join; none was numbered.
  static void Refuse(const std::deque<Unjoined>& refused);
  // NumberHeld's step when the mutex is free and nothing waits, for the
  // same start: true when done.
  bool NumberHeldNow(uint64_t start) EXCLUDES(mutex_);
  // A slave's record tells its master at once that it reached the term.
  void PostStateRecord();
  // Whether `start` (a value of starts_) is the running start.
  bool IsCurrent(uint64_t start) const;
  // Completion of a snapshot download into `path` for start `start`; a
  // later start drops it.
  void OnSnapshotDownloaded(uint64_t start, const std::string& path, const SnapshotDigest& digest,
                            uint64_t index, const Error& result) EXCLUDES(mutex_);
  // Makes `snapshot` the database and moves the next index to `index`,
  // unless a later start came meanwhile.
  void SetDatabaseState(uint64_t start, const SnapshotDigest& digest, uint64_t index,
                        std::shared_ptr<MemoryBuffer> snapshot) EXCLUDES(mutex_);

  std::chrono::nanoseconds GetInquireTimeout() const { return inquire_timeout_.Get(); }

  Locked<std::chrono::nanoseconds, Spin> inquire_timeout_;
  // Set by the redundancy module before it starts the queue.
  std::atomic<StateExchange*> exchange_{nullptr};

  // Given to PushToMaster and not yet taken by the numbering thread;
  // added to alone or inside the queue mutex.
  HandOff<std::shared_ptr<Transaction>> incoming_;
  // Given to PushToSlave and not yet taken by the applying thread.
  HandOff<std::shared_ptr<Transaction>> replays_;

  Mutex mutex_;
  bool processing_ GUARDED_BY(mutex_) = false;
  // The state Start ran for.
  StateType role_ GUARDED_BY(mutex_) = RedundancyTraits::Initial;
  bool inquiring_ GUARDED_BY(mutex_) = false;  // an inquiry timer is pending
  // A master whose slaves have not joined its term yet; the changes pushed
  // meanwhile wait in unjoined_, in arrival order.
  bool awaiting_join_ GUARDED_BY(mutex_) = false;
  // Start and stop calls: a term's join, or a download, is not taken for a
  // later start. Written under the mutex; read without it by NumberHeld
  // and downloads.
  std::atomic<uint64_t> starts_{0};
  // The election index the followed master last announced in this start,
  // kept even when the mutex was busy, and the master of the start, by
  // which it is bound: a new start never weighs its master by another's
  // index. Set by Start, under both locks.
  struct Announced {
    std::string master;  // empty: a start without a master's address
    uint64_t index = 0;  // 0 until it announced one
  };
  Spin announced_lock_;
  Announced announced_ GUARDED_BY(announced_lock_);
  std::deque<Unjoined> unjoined_ GUARDED_BY(mutex_);
  std::string master_ GUARDED_BY(mutex_);  // the master a slave follows, read at Start
  uint64_t next_index_ GUARDED_BY(mutex_) = 0;
  // A slave's catch-up in this start: the held and refused replays, the
  // inquiries, the fence, the download, the copies it holds.
  SlaveCatchUp catch_up_ GUARDED_BY(mutex_);
  // Replays taken from replays_, whatever became of them: a slave reading
  // its master's replays is not stalled.
  uint64_t replays_arrived_ GUARDED_BY(mutex_) = 0;
  // StalledSince found the mutex busy: the stall, if any, begins anew.
  std::atomic<bool> busy_seen_{false};
  // Replays handed to Process on a slave; the tracker counts them done.
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  const std::shared_ptr<WriteTracker> written_ = std::make_shared<WriteTracker>();
  // What the numbering thread took from incoming_; empty between takes.
  std::vector<std::shared_ptr<Transaction>> taken_ GUARDED_BY(mutex_);
  // What the applying thread took from replays_; empty between takes.
  std::vector<std::shared_ptr<Transaction>> taken_replays_ GUARDED_BY(mutex_);
  InquirySender inquiry_sender_ GUARDED_BY(mutex_);
  SnapshotDownloader snapshot_downloader_ GUARDED_BY(mutex_);
};

}  // namespace Vardent
