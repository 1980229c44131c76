// The transactions journal module: the journal file, the snapshots it
// continues, replay at start and the journal's side of replication.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/buffer.h"
#include "common/dir.h"
#include "common/file.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/serializer.h"
#include "common/spinlock.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/transactions_journal/journal_record.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"
#include "statistics/flow.h"

namespace Vardent {

class SnapshotCheck;

// Files, all named from the configured JournalFile and SnapshotFile:
//   JournalFile                      the current journal (transactions_journal_format.h)
//   JournalFile.tmp                  a new journal until its header is durable;
//                                    from the beginning of a fresh start, until the
//                                    first journal replaces the empty one, its mark
//   JournalFile.<first>.bak          hard link to an earlier journal, by its first index
//   SnapshotFile.<64 hex digits>     a snapshot, named by its SHA-256
//   SnapshotFile.<n>.tmp             a snapshot being written or downloaded
//   SnapshotFile                     the legacy snapshot of a version-3 journal,
//                                    SnapshotFile.bak once converted
//   JournalFile.lock                 held with an exclusive flock by the server
//                                    that owns the journal, from Start to exit
// A name becomes durable (folder flushed) before anything depends on it: a
// new snapshot before the journal naming it, a new journal before the
// transactions it holds are completed.
//
// Configuration, below the service section, all required:
//   TransactionsJournal/SnapshotFile, TransactionsJournal/JournalFile  paths
//   TransactionsJournal/FileSizeBase  smallest journal that causes a snapshot (reloadable)
//   TransactionQueue/FarFlushDistance >= 1000000
//
// Lock order: transaction queue, journal mutex, database mutex, snapshot map
// mutex. The journal mutex is never taken while the database mutex is held.
//
// Write path: Push queues an applied transaction; the writer (whichever of
// the journal's two threads is free; they start with the first push that
// takes no snapshot) takes everything queued that fits its page buffer
// under the journal mutex, serializes it there outside the mutex, writes
// the used pages whole (zeros after the last record) with one write and one
// flush (of the data alone when the write ends within what an earlier flush
// of this file made durable: neither size nor allocation change). While more is queued it hands the
// batch to the other thread (one wake-up per batch), which completes it in index order while the
// writer writes the next; otherwise it completes the batch itself, and a push meanwhile wakes the
// other thread to write. A batch's answers leave once it is completed, one write per connection. A
// push onto an idle journal from a thread with deferred calls running (common/deferred_calls.h)
// wakes no thread: that thread writes and completes the batch itself once it has let go of its
// locks. A transaction is completed with success once its record is flushed or a snapshot holding
// it is durable. A failed write or flush, an out-of-order or an oversized push fails the journal
// until restart: that transaction or batch, everything queued and every later push are completed
// with the error, and no snapshot or new journal begins. A batch whose write or flush failed is cut
// off the file (truncate and fsync) before it is answered; when the cut fails too the process exits
// without answering. Once failed, the database in memory holds changes that
// are not on disk: CheckServable refuses its queries and the changes that
// change nothing, from before the failed batch is answered on.
//
// A failed snapshot (or the new journal after it) fails nothing: it is
// logged, its files go (a snapshot no journal names as well), the writer
// goes on in the current journal and growth tries again after a back-off
// that doubles up to a bound.
//
// Statistics: "FirstTransaction" (first index of the current journal) and
// "LastTransaction" (the next index, posted as pushes are taken for writing
// or completed otherwise). Log context "TransactionsJournal".
class TransactionsJournal : public Module<TransactionsJournal>, public LoggingLib::LoggingClass {
 public:
  using JournalObject = TransactionsJournalFormat::JournalObject;
  using ReadCallback = std::function<void(JournalRecord&)>;
  // Opens the directory at a path ("." for the working one). Tests record
  // what the journal does to names through it, and to files through the
  // files it opens.
  using DirOpener = std::function<std::shared_ptr<Dir>(const std::string&)>;

  static constexpr uint64_t kMinFarFlushDistance = 1000000;
  // The writer's page buffer, allocated once per writer thread.
  static constexpr uint64_t kWriterBufferSize = 65536;
  // The unit of journal writes: every write starts and ends on one.
  static constexpr uint64_t kPageSize = 4096;
  // The largest record the writer can always take: the buffer less the
  // partial page it carries over. Larger transactions must be refused
  // before they are numbered; Push fails the journal on one.
  static constexpr uint64_t kMaxRecordSize = kWriterBufferSize - kPageSize;
  // Bytes after the last good record that Start accepts: the writer's page
  // buffer. The file ends at most that far after the last flushed batch:
  // a torn batch, or the zeros a growing write leaves ahead of the data.
  static constexpr uint64_t kMaxTail = kWriterBufferSize;
  // Exit status of a process whose failed batch could not be cut off the journal.
  static constexpr int kCutFailureStatus = 1;
  // Waits of the growth check after failed snapshots: the first, doubled up to the last.
  static constexpr std::chrono::steady_clock::duration kSnapshotBackOffFirst =
      std::chrono::seconds(1);
  static constexpr std::chrono::steady_clock::duration kSnapshotBackOffLast =
      std::chrono::seconds(64);

  // What Read found.
  struct ReadResult {
    uint64_t first = 0;    // the journal's first index
    uint64_t next = 0;     // one past the last record read
    uint64_t dataEnd = 0;  // file offset just after that record
  };

  TransactionsJournal();
  ~TransactionsJournal() override;

  void LoadConfiguration(Xml::Section const& section) override;
  void UpdateConfiguration(Xml::Section const& section) override;

  // Takes the lock file first: a journal owned by another process fails the
  // start, and nothing is touched. Restores the database from the journal's
  // snapshot and replays the journal; an empty JournalFile is a fresh start
  // in a folder without snapshots (but one of the empty namespace beside the
  // mark of a fresh start cut short) and journal backups, and fails beside
  // them; a missing one fails.
  // Bytes after the last good record (at most kMaxTail) are cut off, with a
  // warning unless they are all zeros; but an intact later record among them
  // fails the start as a hole would.
  // Converts a version-3 journal. Throws on any failure; a journal that is
  // not empty, with no transaction factory set, throws 0x980836 "No
  // transaction factory set: cannot replay the journal." before it is read.
  void Start();
  // Fails the queued transactions and every later push with 0x980097 and
  // ends the writer thread; a batch being written is finished first.
  void Stop();

  // Appends a transaction applied to the database; it is completed later.
  // Its index must be the next index. May take a snapshot instead (then the
  // queued transactions are completed at once); the pushing thread's
  // follow-up work goes on elsewhere meanwhile (AsyncExecutor::ReleaseFollowUp).
  void Push(const std::shared_ptr<JournalRecord>& transaction);
  // Armed on a thread that has more to do at once (it numbers the next
  // changes, or sends a master's replays): while it is, the write of an
  // idle journal goes to a journal thread instead of waiting for this
  // thread's deferred calls. The thread pushes with the queue's mutex held:
  // its first push wakes the journal thread, which writes meanwhile; a
  // later one that finds the journal idle again leaves the wake to LetGo,
  // once the thread has let go of that mutex (or at the latest when the
  // BusyThread ends). A wake for every push, which a fast disk brings,
  // made every numbering wait for it.
  // Where this scope sits among the others: docs/request_path.md.
  class BusyThread {
   public:
    BusyThread() = default;
    ~BusyThread();
    BusyThread(const BusyThread&) = delete;
    BusyThread& operator=(const BusyThread&) = delete;
    void Arm();
    // Wakes the journal thread that the pushes since the last call owe.
    static void LetGo();

   private:
    bool armed_ = false;
  };
  // Armed on a slave's thread while it pushes a replay: when that thread
  // writes an idle journal itself, it keeps its follow-up (the master
  // connection's next read) and its I/O loop through the flush, instead of
  // waking the standby and starting the disk early. That wake and its
  // switches cost a slave a sixth to a third of its CPU per replay and gain
  // nothing: the master's next replays wait for these answers or join the
  // next batch, read right after them; and the standby takes the loop
  // over anyway when a flush runs through its tick. Replays that come
  // during the flush wait for its end to be read (at one master connection
  // 16 deep, about two in five of them); read sooner by the standby, they
  // would still wait for that flush to end before their own could start.
  class ReplayThread {
   public:
    ReplayThread();
    ~ReplayThread();
    ReplayThread(const ReplayThread&) = delete;
    ReplayThread& operator=(const ReplayThread&) = delete;

   private:
    const bool outer_;
  };
  // Takes a snapshot when the current journal holds a transaction.
  void Flush();
  // Moves the next index FarFlushDistance on and begins a journal there: one
  // bound to the same snapshot when the current one is empty, else after a
  // new snapshot. On failure the next index stays. The new journal's header
  // keeps the election index from before as its far flush base.
  void FarFlush();

  // Calls `callback` for each record of the current journal in order,
  // releasing `lock` (when owned) once it has copies of file and format.
  // A damaged record ends the reading (logged); a skipped index throws.
  // The transaction handed to `callback` is read over by a later record of
  // its class unless the callback keeps a reference to it.
  ReadResult Read(const ReadCallback& callback, std::unique_lock<std::mutex> lock);

  // Begins a new version-4 journal bound to `digest` whose first record will
  // carry `first` (and, begun by a far flush, its base); the old one stays
  // as JournalFile.<its first>.bak. All or nothing: on failure the current
  // journal stays. The caller holds the journal mutex (or no writer exists).
  void InitializeJournal(const SnapshotDigest& digest, uint64_t first, uint64_t far_flush_base = 0);

  // Lock-free, like GetElectionIndex.
  uint64_t GetNextIndex();
  // What the election weighs this server's history by: the next index, but
  // the far flush base while the journal a far flush began holds no record.
  // A master's term that numbered nothing must not outrank the changes
  // another master numbered from the same base, nor a slave's that joined
  // no one: its state is the base's.
  uint64_t GetElectionIndex();
  // Whether a slave must take the state of the master whose journal is
  // bound to `digest` from `first` instead of following it by records: its
  // own journal was begun by its own far flush, holds no record and is not
  // that one, so its state is its base's, which the master's history at
  // this index need not hold.
  bool DivergesFrom(const SnapshotDigest& digest, uint64_t first);
  // A slave's word that its journal is its master's, bound to `digest` from
  // `first`: begun by its own far flush and still empty, that journal is
  // begun again without its base, so that its election index, which its
  // state records carry, shows the master that it joined the term. Does
  // nothing to any other journal; a failure is logged and leaves it as it was.
  void JoinMastersTerm(const SnapshotDigest& digest, uint64_t first);
  // How far FarFlush moves the next index; fixed once configured.
  uint64_t GetFarFlushDistance() const { return far_flush_distance_; }
  // Returns the current journal's digest and first index and sends the
  // journaled transactions of [from, to) to the slave at `host`. Reads from
  // the nearest record offset an earlier inquiry noted at or before `from`.
  // While a snapshot holds the journal it sends nothing and returns the
  // journal's start at once: the slave asks again, and the peers' state
  // records behind this inquiry on its connection are not held up.
  void SendTransactions(uint64_t from, uint64_t to, const std::string& host, SnapshotDigest& digest,
                        uint64_t& first);
  // Logs at Critical and has the replication disabled on a pool thread.
  void OnFatalError(const Error& error) noexcept;
  // Throws 0x980097 once the journal has failed: the database then holds
  // changes that are not on disk and must not be served, neither to a
  // query nor as the answer to a change that changes nothing. Lock-free.
  void CheckServable() const;

  // ---- Snapshots ----
  // A new temporary snapshot file; `path` receives its name.
  std::shared_ptr<File> CreateTemporarySnapshotFile(std::string& path);
  // Writes a durable snapshot of the database and begins a journal after it
  // at the next index; then completes the queued transactions. The caller
  // holds the journal mutex (or no writer exists). On failure no file of it
  // is left (a snapshot of the same state that was there before stays), and
  // the current journal, its state and the queue stay. `far_flush_base` goes
  // to the new journal's header.
  void MakeSnapshot(uint64_t far_flush_base = 0);
  // The validated mapping of the file at `path`, renamed to `name` when they
  // differ; a snapshot mapped already under `name` is shared, not read again.
  // Throws 0x98009D when the file's SHA-256 is not `digest`; with `beside`,
  // the SHA-256 is checked there instead, and the mapping is entered at once.
  std::shared_ptr<MemoryBuffer> MapAndValidateSnapshot(const std::string& path,
                                                       const std::string& name,
                                                       const SnapshotDigest& digest,
                                                       SnapshotCheck* beside = nullptr);
  // Throws 0x98009D "Snapshot hash mismatch.".
  [[noreturn]] static void ThrowHashMismatch();
  // A received file, made durable, validated and given its digest name.
  std::shared_ptr<MemoryBuffer> AddSnapshot(const std::string& path, const SnapshotDigest& digest);
  std::shared_ptr<MemoryBuffer> GetSnapshot(const SnapshotDigest& digest,
                                            SnapshotCheck* beside = nullptr);
  // The mapping of the snapshot a journal header names; a legacy one is
  // checked by size and CRC-64 (0x98004F) and not entered in the map.
  // `beside` as for MapAndValidateSnapshot.
  std::shared_ptr<MemoryBuffer> OpenSnapshot(const TransactionsJournalFormat::DatabaseState& state,
                                             SnapshotCheck* beside = nullptr);
  std::shared_ptr<File> OpenSnapshotForReading(const SnapshotDigest& digest);
  // Completes the queued transactions (with success those below `index`,
  // which the snapshot holds; the others fail), restores the database from `snapshot`
  // and begins a journal at `index` bound to `digest`. A failed restore puts
  // back the current journal's snapshot and transactions, once the batch
  // being written is on disk, and throws. Callers hold the transaction
  // queue's lock: nothing is pushed while it waits for the writer.
  void SetDatabaseState(const SnapshotDigest& digest, uint64_t index,
                        std::shared_ptr<MemoryBuffer> snapshot);
  // Deletes a snapshot that nothing maps and the current journal does not
  // name (0x980034 otherwise).
  void DropSnapshot(const SnapshotDigest& digest);

  // ---- Seams; set before Start ----
  // For tests.
  void SetDirOpener(DirOpener opener) { dir_opener_ = std::move(opener); }
  // The record classes by type id, set by the server's wiring; without it
  // (or with an empty one) only a fresh start succeeds.
  void SetTransactionFactory(TransactionsJournalFormat::Factory factory) {
    factory_ = std::move(factory);
  }

  // The current journal's first index, under the journal mutex: where a
  // new master's term begins (Redundancy::BeginTerm, after its far flush).
  uint64_t GetFirstIndex();
  // For tests.
  uint64_t GetDataEnd();
  uint64_t GetLastSnapshotSize();
  TransactionsJournalFormat::DatabaseState GetDatabaseState();

 private:
  // One named file: its folder and its name there.
  struct Place {
    std::shared_ptr<Dir> dir;
    std::string name;
  };

  Place PlaceOf(const std::string& path) const;
  // Takes the journal's lock file or throws 0x980034 naming it.
  void TakeOwnership();
  // Throws 0x98004F naming a snapshot or journal backup beside an empty
  // journal; the snapshot of the empty namespace only without the mark of a
  // fresh start cut short.
  void CheckFreshFolder() const;
  // Makes JournalFile.tmp, the mark of a fresh start, durable.
  void MarkFreshStart();
  // Whether `tail`, the bytes after the last record read (not all zeros),
  // holds an intact record with an index after the next index: the damage
  // before it is no torn end. Logs where at Major.
  bool FollowedByLaterRecord(const std::string& tail) const;
  // MakeSnapshot for the growth check: a failure is logged and retried
  // after the back-off. Returns whether the snapshot was taken.
  bool TryGrowthSnapshot();
  // Cuts the journal back to `end` after a failed batch; ends the process
  // with kCutFailureStatus when that fails. Called without the journal
  // mutex, by the writer.
  void CutFailedBatch(File& file, uint64_t end);
  std::shared_ptr<File> OpenFile(const Place& place, int flags) const;
  static void RenameFile(const Place& from, const Place& to);
  void RestoreDatabase(std::shared_ptr<MemoryBuffer> snapshot);
  void ReleaseSnapshot(const SnapshotDigest& digest) const;
  std::shared_ptr<MemoryBuffer> BindToGuard(std::shared_ptr<MemoryBuffer> mapping,
                                            const SnapshotDigest& digest) const;
  // Replays the current journal into the database; sets the indexes and data end.
  ReadResult Replay();
  // Completes and drops every queued transaction: with success those
  // below `held_below` (a state installed in their place holds them), the
  // others with `result`.
  void CompleteQueued(const Error& result, uint64_t held_below = 0);
  // The digest the current journal's header names; zero for none.
  SnapshotDigest CurrentDigest() const;
  // GetElectionIndex with the journal mutex held.
  uint64_t ElectionIndexLocked() const;
  // Publishes the next and the election index to their lock-free readers.
  // Called with the journal mutex held after every change of either.
  void PublishIndexes();
  // Publishes the current journal's digest and first index, for the
  // answers to inquiries given while a snapshot holds the journal mutex.
  // Called with the journal mutex held once a journal is adopted.
  void PublishStart();
  // Sends the records of [low, high) in `file`, reading from `offset`, where
  // the record of `index` starts; notes into `seen` the offsets of the
  // records whose index is a multiple of kOffsetStride. A damaged record
  // ends the reading (logged), a skipped index throws; but from a `noted`
  // offset either at the first record, or a skipped index anywhere, returns
  // false: the offset is stale.
  bool SendRecords(const std::shared_ptr<File>& file,
                   const std::shared_ptr<Serializer<JournalObject>>& serializer, uint64_t index,
                   uint64_t offset, bool noted, uint64_t low, uint64_t high,
                   const std::string& host, std::map<uint64_t, uint64_t>& seen);

  // Body of the journal's two threads. Either takes the writer's turn
  // when something is queued and the other does not write; either
  // completes the handed batches when the other does not.
  void WriterThread();
  // Whether handed batches wait and no thread completes.
  bool CanComplete() const;
  // The writer's turn: writes batches while pushes are queued (one only
  // unless `keep_turn`), each handed to the other thread once flushed; the
  // last one is completed here unless another thread completes. Called
  // with the journal mutex held, and released meanwhile. A pusher's thread
  // (not `keep_turn`) hands on its follow-up work before it first waits
  // for the disk, unless `keep_loop` (ReplayThread).
  void WriteBatches(std::unique_lock<std::mutex>& lock, bool keep_turn, bool keep_loop = false);
  // What a turn carries from batch to batch; its steps follow.
  struct WriterTurn;
  // Adopts file_ and reloads its last page; true when the turn goes on.
  // Called with mutex_ held, released for the read.
  bool AdoptJournalFile(std::unique_lock<std::mutex>& lock, WriterTurn& turn);
  // Moves the queued pushes that fit the buffer into the batch. Called with mutex_ held.
  void TakeBatch(Serializer<JournalObject>& serializer, WriterTurn& turn);
  // Serializes the batch into the buffer. Called without mutex_.
  static void SerializeBatch(Serializer<JournalObject>& serializer, WriterTurn& turn);
  // Writes the used pages, hands on a pusher's follow-up, flushes. Called without mutex_.
  static void WriteAndFlush(File& adopted, WriterTurn& turn);
  // Cuts a failed batch off the file, hands it on and fails the journal.
  // Called without mutex_; returns with it held.
  void FailBatch(std::unique_lock<std::mutex>& lock, WriterTurn& turn, File& adopted,
                 uint64_t good_end, const Error& failure);
  // Moves the last partial page to the buffer's start. Called without mutex_.
  static void CarryPartialPage(WriterTurn& turn);
  // Hands a flushed batch to the other thread (true: the turn goes on), or ends
  // the turn and completes it. Called with mutex_ held, released meanwhile.
  bool HandOnWritten(std::unique_lock<std::mutex>& lock, WriterTurn& turn);
  // A pusher's deferred call, once it let go of its locks: takes the
  // writer's turn for one batch, and completes it, when no thread works.
  void WriteHere();
  // Fails the journal until restart with `error`: reported once, the queue
  // and every later push completed with it. Called with the journal mutex held.
  void FailJournal(const Error& error);
  // Gives a written or failed batch to the other thread; empties `batch`.
  // Called with the journal mutex held.
  void HandOff(std::vector<std::shared_ptr<JournalRecord>>& batch, const Error& result);
  // Completes the just written `batch` with success on this thread; nothing
  // is handed and no thread completes. Empties `batch`. Called with the
  // journal mutex held, and released meanwhile.
  void CompleteWritten(std::unique_lock<std::mutex>& lock,
                       std::vector<std::shared_ptr<JournalRecord>>& batch);
  // Completes every handed batch in order on this thread, when CanComplete.
  // Called with the journal mutex held, and released meanwhile.
  void CompleteHanded(std::unique_lock<std::mutex>& lock);
  // Waits until no batch is being written or completed and nothing is
  // queued for a running writer. Releases the journal mutex meanwhile.
  void WaitForWriter(std::unique_lock<std::mutex>& lock);
  // Until every handed batch is completed (by this thread when no other
  // completes), so that a failing writer reports its error to no
  // transaction before the successes of earlier ones. Releases the journal
  // mutex meanwhile. Only the writer waits so: a pusher may hold the lock a
  // completion needs.
  void WaitForCompletions(std::unique_lock<std::mutex>& lock);

  // Guards every field below but the snapshot map, the configuration and the counter.
  std::mutex mutex_;
  // The journal's threads wait on it for pushes, handed batches and the stop.
  std::condition_variable condition_;
  // WaitForWriter waits on it for the end of a writer cycle or of a
  // completed batch.
  std::condition_variable idle_;
  // The journal's two threads, alike, started together by a push and
  // joined by Stop.
  std::thread writer_;
  std::thread completer_;
  bool running_ = false;  // the threads run and have not been told to stop
  bool writing_ = false;  // a thread has the writer's turn
  // Whether the pusher's thread that writes next by WriteHere pushed a
  // replay (ReplayThread).
  bool here_keeps_loop_ = false;
  // Batches written (or failed) and not yet completed, oldest first.
  struct HandedBatch {
    std::vector<std::shared_ptr<JournalRecord>> transactions;
    Error result;
  };
  std::deque<HandedBatch> handed_batches_;
  bool completing_ = false;  // a thread completes batches outside the mutex
  // What the writer's turn carries from one to the next; touched only by
  // the thread whose turn it is, made anew when the threads start.
  struct WriterState {
    WriterState() : buffer(kWriterBufferSize) {
      std::memset(buffer.GetData(), 0, kWriterBufferSize);
    }
    AllocatedBuffer buffer;         // the page buffer
    uint64_t base = 0;              // file offset of the buffer's first byte, a page boundary
    uint64_t used = 0;              // bytes of the buffer that hold records; zeros follow
    std::shared_ptr<File> adopted;  // the journal file written
    // The adopted file's size as far as a flushed write of ours made it
    // durable; 0 until the first. A batch that ends within it changes no
    // size and no allocation, so flushing its data alone is enough. A write
    // that grows the file writes zeros up to a buffer after base with it.
    uint64_t flushed_end = 0;
  };
  std::unique_ptr<WriterState> writer_state_;
  // Once set, every push is completed with it at once: the journal failed
  // or stopped. No snapshot or new journal begins then.
  std::optional<Error> refusal_;
  // Set with a failure of the journal (not its stop), under the mutex and
  // before a failed batch is answered; from then on no snapshot or new
  // journal begins. Read by queries without the mutex.
  std::atomic<bool> failed_{false};
  // The earliest time the growth check tries again after a failed snapshot,
  // and the wait after the next failure.
  std::chrono::steady_clock::time_point snapshot_retry_at_{};
  std::chrono::steady_clock::duration snapshot_back_off_ = kSnapshotBackOffFirst;
  std::shared_ptr<File> file_;
  std::unique_ptr<TransactionsJournalFormat> format_;
  std::shared_ptr<Serializer<JournalObject>> serializer_;
  uint64_t data_end_ = 0;
  uint64_t last_snapshot_size_ = 0;
  // Where records of offsets_file_ (the current journal, when it still is)
  // start, by index, for every kOffsetStride-th index that inquiries read:
  // a slave catching up asks window after window.
  static constexpr uint64_t kOffsetStride = 256;
  std::weak_ptr<File> offsets_file_;
  std::map<uint64_t, uint64_t> record_offsets_;

  // Guards snapshots_ and the renames to digest names.
  mutable Mutex snapshots_mutex_;
  mutable std::map<SnapshotDigest, std::weak_ptr<MemoryBuffer>> snapshots_;

  // Written while configuring; FileSizeBase also at a reload.
  std::atomic<uint64_t> file_size_base_{0};
  std::string snapshot_file_;
  std::string journal_file_;
  uint64_t far_flush_distance_ = 0;

  std::deque<std::shared_ptr<JournalRecord>> pending_;
  uint64_t next_index_ = 1;
  uint64_t first_index_ = 1;
  // Copies of next_index_ and of ElectionIndexLocked for readers that must
  // not wait for the journal mutex: the state exchange, which a snapshot
  // written under that mutex would hold up for seconds.
  std::atomic<uint64_t> published_next_{1};
  std::atomic<uint64_t> published_election_{1};
  Locked<std::pair<SnapshotDigest, uint64_t>, Spin> published_start_;
  // A snapshot is being written with the journal mutex held.
  std::atomic<bool> snapshotting_{false};
  std::atomic<uint32_t> temporary_counter_{0};

  // Set before Start, read-only after.
  DirOpener dir_opener_;
  TransactionsJournalFormat::Factory factory_;
  // The lock file, held open (and locked) until destruction.
  std::shared_ptr<File> owner_lock_;
  Place journal_;
  Place snapshot_;

  StatisticLib::Flow first_transaction_;
  StatisticLib::Flow last_transaction_;
};

}  // namespace Vardent
