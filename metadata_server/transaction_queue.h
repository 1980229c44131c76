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
#include <queue>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/spinlock.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/redundancy/role_follower.h"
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
// to Initial is posted, and the master's address is read after release.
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

  // Unless `journal_ready` (the redundancy module prepares it on a pool
  // thread before the switch), prepares the journal for the role of `state`
  // (Master: far flush; Slave: flush; Solo: neither); then reloads the next
  // index and starts processing in that role. A slave follows `master` ("address:port") and applies
  // nothing until that master answered an inquiry. A master numbers nothing
  // until OnTermJoined: changes pushed before wait, in order, up to
  // kMaxWaitingForJoin and each at most `join_wait`; beyond either, and on
  // a stop, they are refused unnumbered.
  void Start(StateType state, const std::string& master = "", bool journal_ready = false,
             std::chrono::nanoseconds join_wait = kDefaultJoinWait) override;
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
  // Completion of a snapshot download into `path`.
  void OnSnapshotDownloaded(const std::string& path, const SnapshotDigest& digest, uint64_t index,
                            const Error& result);
  // Makes `snapshot` the database and moves the next index to `index`.
  void SetDatabaseState(const SnapshotDigest& digest, uint64_t index,
                        std::shared_ptr<MemoryBuffer> snapshot);
  // Sends the inquiry for [from, to) to `master`.
  void InquireTransactions(uint64_t from, uint64_t to, const std::string& master) override;
  // Numbers the changes that waited for the slaves to join, then the rest.
  void OnTermJoined() override;
  // The inquiry timer's run. Reads the master's address, when Start was
  // not given it, only after releasing the queue mutex.
  void OnInquireTimeout(uint64_t seen);
  // The index that master `host` announced in its state record (its
  // election index: its next index once its term holds a change). A slave
  // behind it whose next index has not moved for InquireTimeout
  // inquires the rest, whether or not it holds later replays: the last
  // replays sent to it may have been lost, and nothing else would come.
  // Never waits for the queue's mutex: taken while it is busy, the
  // announcement is dropped, as the next record repeats it.
  void OnMasterAnnounced(const std::string& host, uint64_t next) override;

  // ---- Seams; set before Start ----
  void SetInquirySender(InquirySender sender);
  void SetSnapshotDownloader(SnapshotDownloader downloader);

  // For tests.
  uint64_t GetNextIndex();
  size_t GetHeldCount();
  // Whether a master still waits for its slaves to join its term.
  bool AwaitsJoin();
  // The held-replay cap in force: kMaxHeld, and at most half of the
  // running connection manager's MaxParallelRequests.
  static size_t GetHeldCap();

  // Held replays beyond this are refused: each holds a parallel-request
  // slot of the master's connection, which its resends need too. The cap
  // in force is also at most half of MaxParallelRequests (GetHeldCap).
  static constexpr size_t kMaxHeld = 256;
  // Most transactions a slave asks for in one inquiry: the next is asked
  // as soon as these landed, so the window bounds the resends a refusal
  // costs, not the pace of the catch-up.
  static constexpr uint64_t kInquiryWindow = 4 * kMaxHeld;
  // Applied replays whose body checksum is kept to recognise a resend that
  // raced its original: more than the master can have in flight.
  static constexpr size_t kRecentBodies = 4096;
  // Takes of pushed changes one thread makes in a row before a pool task
  // goes on with the numbering.
  static constexpr size_t kTakesPerTurn = 64;
  // Changes a new master keeps until its slaves joined the term; beyond,
  // they are refused unnumbered.
  static constexpr size_t kMaxWaitingForJoin = 4096;
  // How long a change waits for the join when Start is not told: the
  // bundled timings' ResetStateTimeout and InitialStateTimeout.
  static constexpr std::chrono::nanoseconds kDefaultJoinWait = std::chrono::seconds(10);

 private:
  // A change that waits for the slaves to join the term, until `deadline`.
  struct Unjoined {
    Clock::time_point deadline;
    std::shared_ptr<Transaction> transaction;
  };
  struct LaterIndex {
    bool operator()(const std::shared_ptr<Transaction>& a,
                    const std::shared_ptr<Transaction>& b) const {
      return a->GetIndex() > b->GetIndex();
    }
  };
  using Heap = std::priority_queue<std::shared_ptr<Transaction>,
                                   std::vector<std::shared_ptr<Transaction>>, LaterIndex>;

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

  // The queue mutex is held in all of these.
  // Orders and processes one replay given to PushToSlave; true when it was
  // applied, after which an inquiry may be due.
  bool TakeReplay(const std::shared_ptr<Transaction>& transaction);
  // Numbers and processes a transaction given to PushToMaster.
  void NumberAndProcess(const std::shared_ptr<Transaction>& transaction);
  // Processes the due replay `transaction` on a slave: tracks its journal
  // write, remembers its body and moves the next index; an Error goes on.
  void ApplyOnSlave(const std::shared_ptr<Transaction>& transaction);
  // Whether a replay below the next index is a change the slave holds: a
  // second copy of one applied under the followed master (same index, same
  // record), or one the snapshot installed from that master holds
  // (InstalledHolds). It is answered with success once everything pushed
  // before it is written.
  bool AnswerSecondCopy(const std::shared_ptr<Transaction>& transaction);
  // Applies the held transactions that became due; an Error goes on.
  void ProcessDisordered();
  void DropTransactions(const Error& reason);
  void ArmTimer();
  // The range a slave lacks before what it holds or refused, or, holding
  // nothing and with `announced`, before the master's announced next index:
  // [from, to), at most a window; false when nothing is missing.
  bool MissingRange(uint64_t& from, uint64_t& to, bool announced) const;
  // Whether the inquiry timer has anything to wait for.
  bool Waiting() const;
  // Whether the next index can no longer arrive by itself: the last
  // inquiry has landed or the replay of that index was refused. Then the
  // caller inquires [from, to) at once instead of waiting for the timer.
  // A landed inquiry with nothing more to ask is forgotten.
  bool NeedsInquiryNow(uint64_t& from, uint64_t& to);
  // Sends the inquiry NeedsInquiryNow asked for; the queue mutex is free.
  void InquireNow(uint64_t from, uint64_t to, std::string master);
  // Drops everything held and posts the switch to Initial.
  void EmergencyDrop(const Error& error, const char* where);
  // Refuses the changes that wait for the slaves to join; none was numbered.
  void RefuseUnjoined();
  static void Refuse(const std::deque<Unjoined>& refused);
  // The join timer of start `start`: refuses the changes that waited
  // join_wait_, and runs again for the next one's end.
  void OnJoinTimeout(uint64_t start);
  void ArmJoinTimer();
  // Whether a replay below the next index is a change of the followed
  // master's term that the snapshot installed from it holds.
  bool InstalledHolds(uint64_t index) const;
  // A slave's record tells its master at once that it reached the term.
  static void PostStateRecord();

  std::chrono::nanoseconds GetInquireTimeout() const { return inquire_timeout_.Get(); }

  Locked<std::chrono::nanoseconds, Spin> inquire_timeout_;

  // Guards the two below; taken alone or inside the queue mutex.
  Spin incoming_lock_;
  // Given to PushToMaster and not yet taken by the numbering thread.
  std::vector<std::shared_ptr<Transaction>> incoming_;
  bool numbering_ = false;  // a thread takes incoming_ until it is empty

  // Guards the two below; taken alone or inside the queue mutex.
  Spin replays_lock_;
  // Given to PushToSlave and not yet taken by the applying thread.
  std::vector<std::shared_ptr<Transaction>> replays_;
  bool applying_ = false;  // a thread takes replays_ until it is empty

  // Guards everything below.
  std::mutex mutex_;
  bool processing_ = false;
  StateType role_ = RedundancyTraits::Initial;  // the state Start ran for
  bool inquiring_ = false;                      // an inquiry timer is pending
  bool fenced_ = false;                         // a slave waits for its master's first answer
  bool downloading_ = false;                    // a snapshot download or install runs
  // A master whose slaves have not joined its term yet; the changes pushed
  // meanwhile wait in unjoined_, in arrival order.
  bool awaiting_join_ = false;
  // Start calls: a term's join is not taken for a later one. Read without
  // the mutex by OnTermJoined.
  std::atomic<uint64_t> starts_{0};
  std::deque<Unjoined> unjoined_;
  std::chrono::nanoseconds join_wait_{kDefaultJoinWait};
  // A slave whose own journal is a term nobody joined, and not its
  // master's: it installs the master's snapshot whatever the indexes.
  bool replace_state_ = false;
  std::string master_;  // the master a slave follows, read at Start
  uint64_t next_index_ = 0;
  // First index of the followed master's journal from its last answer; 0
  // until it answered.
  uint64_t master_first_ = 0;
  // From its first answer: no replay of its term the slave is sent lies
  // before it. Replays in [term_seen_, installed_) are held by the snapshot
  // of that master's installed last; both 0 until then.
  uint64_t term_seen_ = 0;
  uint64_t installed_ = 0;
  // End of the last inquiry sent; 0 when none is outstanding.
  uint64_t inquired_to_ = 0;
  // The last inquiry asked a whole window: more may lie beyond it.
  bool inquired_window_ = false;
  // The next index the followed master last announced; 0 until it did.
  uint64_t master_next_ = 0;
  // Lowest and highest+1 of the replays refused beyond kMaxHeld since the
  // last inquiry; the master does not send them again unasked.
  uint64_t refused_low_ = UINT64_MAX;
  uint64_t refused_high_ = 0;
  // (index, body checksum) of the latest applied replays, ascending.
  std::deque<std::pair<uint64_t, uint64_t>> recent_;
  // Replays handed to Process on a slave; the tracker counts them done.
  uint64_t pushed_ = 0;
  const std::shared_ptr<WriteTracker> written_ = std::make_shared<WriteTracker>();
  Heap held_;
  // What the numbering thread took from incoming_; empty between takes.
  std::vector<std::shared_ptr<Transaction>> taken_;
  // What the applying thread took from replays_; empty between takes.
  std::vector<std::shared_ptr<Transaction>> taken_replays_;
  InquirySender inquiry_sender_;
  SnapshotDownloader snapshot_downloader_;
};

}  // namespace Vardent
