// The journal's write path: pushes, the writer thread with its group commit,
// snapshots on growth, flushes and the stop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/condition.h"
#include "common/deferred_calls.h"
#include "common/thread.h"
#include "common/thread_pool.h"
#include "connection_manager/request_pass.h"
#include "logging_lib/level.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "trace/formatter.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/transactions_journal/transactions_journal";

constexpr uint64_t RoundDownToPage(uint64_t offset) {
  return offset / TransactionsJournal::kPageSize * TransactionsJournal::kPageSize;
}

constexpr uint64_t RoundUpToPage(uint64_t offset) {
  return RoundDownToPage(offset + TransactionsJournal::kPageSize - 1);
}

void CompleteAll(std::vector<std::shared_ptr<JournalRecord>>& transactions, const Error& result) {
  for (const std::shared_ptr<JournalRecord>& transaction : transactions)
    transaction->Complete(result);
  transactions.clear();
}

// Transactions a batch makes room for at once.
constexpr size_t kBatchReserve = 1024;

// Set while a BusyThread is armed on the thread.
thread_local bool busy_thread = false;
// Set while a ReplayThread lives on the thread.
thread_local bool replay_thread = false;
// The journal whose thread a push of this busy thread left to wake, and
// whether one of its pushes since the last LetGo woke it already.
thread_local TransactionsJournal* wake_owed = nullptr;
thread_local bool woken_busy = false;

// The file's descriptor, or -1 when it has none. The head starts below ask
// the descriptor itself, so the disk's health rating does not count them as
// operations of their own.
int32_t DescriptorOf(File& file) {
  try {
    return file.GetPlatformHandle();
  } catch (const Error&) {
    return -1;
  }
}

// Starts the disk on the range, so that it writes while the calling thread
// does other work before its flush. Only a head start: the flush waits for
// the pages and reports any failure.
void StartWriteBack(File& file, uint64_t offset, uint64_t length) {
  const int32_t descriptor = DescriptorOf(file);
  if (descriptor >= 0) {
    sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
  }
}

// Writes `zeros` over [from, to) of a file that ends at `from`, so that the
// batches after this one overwrite them and flush their data alone: a flush
// that also writes a grown size and allocation takes about half as long
// again. Optional, like the write-back above: a failure (a full disk, the
// file size limit) is no failure of the journal, whose own write of its
// next batch meets it. Returns where the file ends.
uint64_t WriteZerosAhead(File& file, const char* zeros, uint64_t from, uint64_t to) {
  const int32_t descriptor = DescriptorOf(file);
  if (descriptor < 0) return from;
  const ssize_t written =
      pwrite(descriptor, zeros, static_cast<size_t>(to - from), static_cast<off_t>(from));
  return written > 0 ? from + static_cast<uint64_t>(written) : from;
}

// The answers of one batch's transactions leave at the end of the scope,
// those for one connection in one write. Those writes are shared with pool
// workers: one thread writing to every connection of a large batch in turn
// would hold up the answers and with them the clients' next changes.
class BatchAnswers : public DeferredCalls {
 public:
  BatchAnswers() : DeferredCalls([]() -> AsyncExecutor* { return ThreadPool::Instance(); }) {}
};

}  // namespace

void TransactionsJournal::Push(const std::shared_ptr<JournalRecord>& transaction) {
  const uint64_t index = transaction->GetIndex();
  VARDENT_LOG(*this, LoggingLib::Debug, "Transaction #%x1% pushed to transactions journal", index);
  std::unique_lock lock(mutex_);
  if (!refusal_ && index != next_index_) {
    // Queued, it would put a wrong index on disk and fail the next start.
    FailJournal(VARDENT_ERROR(0x98004A, kSourceFile, 47, "Push",
                              "Trying to write out-of-order transaction to log"));
  }
  if (!refusal_) {
    const uint64_t size = serializer_->GetSize(*transaction);
    if (size > kMaxRecordSize) {
      // It would stay first in the queue for ever.
      FailJournal(VARDENT_ERROR(
          0x980834, kSourceFile, 55, "Push",
          "Cannot serialize data. Not enough space in the buffer: %1%, required %2%. ",
          kMaxRecordSize, size));
    }
  }
  if (refusal_) {
    const Error result = *refusal_;
    lock.unlock();
    transaction->Complete(result);
    return;
  }
  ++next_index_;
  PublishIndexes();
  pending_.push_back(transaction);

  if (data_end_ >= std::max<uint64_t>(file_size_base_.load(), 3 * last_snapshot_size_) &&
      std::chrono::steady_clock::now() >= snapshot_retry_at_) {
    // Seconds at a large namespace: what this thread holds back meanwhile
    // (the rest of its pass of requests, a peer's state records among them;
    // its I/O loop) goes on elsewhere.
    AsyncExecutor::ReleaseFollowUp();
    if (TryGrowthSnapshot()) return;
  }
  if (!running_) {
    if (writer_.joinable() || completer_.joinable()) std::terminate();
    running_ = true;
    // A new start adopts the journal file anew.
    writer_state_ = std::make_unique<WriterState>();
    completer_ = std::thread([this] { WriterThread(); });
    writer_ = std::thread([this] { WriterThread(); });
  }
  // A writing thread takes the push in its next cycle: nothing to wake.
  const bool wake = !writing_;
  // On an idle journal, a pusher that holds calls back until it has let go
  // of its locks writes the batch itself then, saving a thread's wake-up;
  // a busy one wakes a journal thread now, which writes meanwhile.
  const bool here =
      wake && !busy_thread && !completing_ && handed_batches_.empty() && DeferredCalls::Active();
  if (here) here_keeps_loop_ = replay_thread;
  lock.unlock();
  if (here) {
    DeferredCalls::Defer([this] { WriteHere(); });
  } else if (wake && busy_thread && woken_busy) {
    wake_owed = this;
  } else if (wake) {
    woken_busy = busy_thread;
    // Woken after the unlock, a thread does not wait for the mutex again.
    condition_.notify_one();
  }
}

TransactionsJournal::BusyThread::~BusyThread() {
  if (!armed_) return;
  LetGo();
  busy_thread = false;
}

void TransactionsJournal::BusyThread::LetGo() {
  woken_busy = false;
  if (TransactionsJournal* const journal = std::exchange(wake_owed, nullptr)) {
    journal->condition_.notify_one();
  }
}

void TransactionsJournal::BusyThread::Arm() {
  if (busy_thread) return;
  armed_ = busy_thread = true;
}

TransactionsJournal::ReplayThread::ReplayThread() : outer_(replay_thread) { replay_thread = true; }

TransactionsJournal::ReplayThread::~ReplayThread() { replay_thread = outer_; }

void TransactionsJournal::WriteHere() {
  if (!busy_thread) {
    // The requests already read behind this one bring their changes to the
    // same flush.
    std::function<void()> later = [this] { WriteHere(); };
    if (DeferToPassEnd(later)) return;
  }
  std::unique_lock lock(mutex_);
  if (!running_ || writing_ || pending_.empty()) return;
  if (completing_ || !handed_batches_.empty() || busy_thread) {
    // Busy since the push, or this thread is: a journal thread writes.
    condition_.notify_one();
    return;
  }
  WriteBatches(lock, false, here_keeps_loop_);
  while (CanComplete()) CompleteHanded(lock);
}

void TransactionsJournal::WriterThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    WaitUntil(condition_, lock,
              [this] { return !running_ || CanComplete() || (!writing_ && !pending_.empty()); });
    if (CanComplete()) {
      CompleteHanded(lock);
      continue;
    }
    if (!running_) return;
    WriteBatches(lock, true);
  }
}

bool TransactionsJournal::CanComplete() const { return !completing_ && !handed_batches_.empty(); }

// What one writer's turn carries from one batch to the next.
struct TransactionsJournal::WriterTurn {
  WriterTurn(WriterState& writer, std::condition_variable& completer, bool keep, bool loop)
      : state(writer),
        bytes(static_cast<char*>(writer.buffer.GetData())),
        condition(completer),
        keep_turn(keep),
        keep_loop(loop),
        follow_up_held(!keep) {}

  void ReleaseFollowUp() {
    if (!follow_up_held) return;
    follow_up_held = false;
    AsyncExecutor::ReleaseFollowUp();
  }
  void WakeHanded() {
    if (!wake_completer) return;
    wake_completer = false;
    condition.notify_one();
  }

  WriterState& state;
  char* const bytes;                   // the state's page buffer
  std::condition_variable& condition;  // the journal's threads wait on it
  const bool keep_turn;
  const bool keep_loop;
  std::vector<std::shared_ptr<JournalRecord>> batch;
  // What a pusher's thread was to run next (the connection's next request)
  // must not wait for the disk.
  bool follow_up_held;
  // A batch handed on in this turn whose thread is not woken yet: woken
  // under the mutex, it would wait for it at once.
  bool wake_completer = false;
};

void TransactionsJournal::WriteBatches(std::unique_lock<std::mutex>& lock, bool keep_turn,
                                       bool keep_loop) {
  writing_ = true;
  WriterState& state = *writer_state_;
  WriterTurn turn(state, condition_, keep_turn, keep_loop);
  for (;;) {
    if (file_ != state.adopted) {
      if (AdoptJournalFile(lock, turn)) continue;
      break;
    }

    // Only the taking happens under the mutex, so pushes are not held up
    // by the serializing; the serializer stays the one of the adopted file.
    std::optional<Error> failure;
    const std::shared_ptr<Serializer<JournalObject>> serializer = serializer_;
    const std::shared_ptr<File> adopted = state.adopted;
    // The end of the last batch completed with success.
    const uint64_t good_end = state.base + state.used;
    try {
      TakeBatch(*serializer, turn);
    } catch (const Error& error) {
      failure = error;
    }
    if (turn.batch.empty() && !failure) break;
    // Posted once per batch rather than per push: each post is a ticket
    // allocated for the statistics thread.
    last_transaction_.Set(static_cast<int64_t>(next_index_));
    lock.unlock();
    turn.WakeHanded();
    if (!failure) {
      try {
        SerializeBatch(*serializer, turn);
        VARDENT_LOG(*this, LoggingLib::Info, "Ready to flush %1% transactions.", turn.batch.size());
        WriteAndFlush(*adopted, turn);
      } catch (const Error& error) {
        failure = error;
      }
    }
    if (failure) {
      FailBatch(lock, turn, *adopted, good_end, *failure);
      break;
    }
    CarryPartialPage(turn);
    VARDENT_LOG(*this, LoggingLib::Info, "Journal flushed.");
    lock.lock();
    if (!HandOnWritten(lock, turn)) return;
  }
  if (file_ == state.adopted) data_end_ = state.base + state.used;
  writing_ = false;
  idle_.notify_all();
  turn.WakeHanded();
}

bool TransactionsJournal::AdoptJournalFile(std::unique_lock<std::mutex>& lock, WriterTurn& turn) {
  WriterState& state = turn.state;
  char* const bytes = turn.bytes;
  state.adopted = file_;
  state.flushed_end = 0;
  const uint64_t data_end = data_end_;
  lock.unlock();
  turn.WakeHanded();
  turn.ReleaseFollowUp();
  state.base = RoundDownToPage(data_end);
  state.used = data_end - state.base;
  std::memset(bytes, 0, kWriterBufferSize);
  uint64_t read = 0;
  std::optional<Error> failure;
  try {
    // The page holding the journal's last bytes is written again whole;
    // whatever of it the file lacks stays zero.
    if (state.used != 0) {
      read = state.adopted->TryRead(state.base, MutableBuffer(bytes, state.used));
    }
  } catch (const Error& error) {
    failure = error;
  }
  std::memset(bytes + read, 0, kWriterBufferSize - read);
  lock.lock();
  if (failure) {
    WaitForCompletions(lock);
    FailJournal(*failure);
  }
  return running_ && !pending_.empty();
}

void TransactionsJournal::TakeBatch(Serializer<JournalObject>& serializer, WriterTurn& turn) {
  uint64_t planned = turn.state.used;
  // One allocation, not one per doubling; a batch of more is rare.
  turn.batch.reserve(std::min<size_t>(pending_.size(), kBatchReserve));
  while (!pending_.empty()) {
    const uint64_t size = serializer.GetSize(*pending_.front());
    if (size > kWriterBufferSize - planned) break;
    planned += size;
    turn.batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
}

void TransactionsJournal::SerializeBatch(Serializer<JournalObject>& serializer, WriterTurn& turn) {
  WriterState& state = turn.state;
  char* const bytes = turn.bytes;
  for (const std::shared_ptr<JournalRecord>& transaction : turn.batch) {
    MutableBuffer free(bytes + state.used, kWriterBufferSize - state.used);
    serializer.Serialize(*transaction, free);
    state.used = kWriterBufferSize - free.GetSize();
  }
}

void TransactionsJournal::WriteAndFlush(File& adopted, WriterTurn& turn) {
  WriterState& state = turn.state;
  char* const bytes = turn.bytes;
  const uint64_t end = state.base + RoundUpToPage(state.used);
  adopted.Write(state.base, ConstBuffer(bytes, end - state.base));
  if (turn.follow_up_held && !turn.keep_loop) {
    StartWriteBack(adopted, state.base, end - state.base);
    turn.ReleaseFollowUp();
  }
  if (end <= state.flushed_end) {
    adopted.FlushData();
  } else {
    // The rest of the buffer is zeros.
    const uint64_t zeros_end =
        WriteZerosAhead(adopted, bytes + (end - state.base), end, state.base + kWriterBufferSize);
    adopted.Flush();
    state.flushed_end = zeros_end;
  }
}

void TransactionsJournal::FailBatch(std::unique_lock<std::mutex>& lock, WriterTurn& turn,
                                    File& adopted, uint64_t good_end, const Error& failure) {
  // A batch that did not serialize, or whose write or flush failed,
  // leaves the file's state unknown: nothing of it may be reported
  // durable, and the journal fails, so the buffer is never written again.
  // Pages of it that reached the file would come back at the next start.
  turn.ReleaseFollowUp();
  CutFailedBatch(adopted, good_end);
  lock.lock();
  // Failed before the batch's answers leave: whatever a client sends
  // once it has its failure is refused. What is queued is refused once
  // the earlier batches are answered, in order.
  failed_.store(true, std::memory_order_release);
  HandOff(turn.batch, failure);
  WaitForCompletions(lock);
  FailJournal(failure);
}

void TransactionsJournal::CarryPartialPage(WriterTurn& turn) {
  WriterState& state = turn.state;
  char* const bytes = turn.bytes;
  if (state.used >= kPageSize) {
    const uint64_t tail = state.used % kPageSize;
    const uint64_t full = state.used - tail;
    state.base += full;
    std::memmove(bytes, bytes + full, tail);
    std::memset(bytes + tail, 0, full);
    state.used = tail;
  }
}

bool TransactionsJournal::HandOnWritten(std::unique_lock<std::mutex>& lock, WriterTurn& turn) {
  if (file_ == turn.state.adopted) data_end_ = turn.state.base + turn.state.used;
  const bool more = running_ && !pending_.empty();
  if (more && turn.keep_turn) {
    // The other thread answers this batch while this one writes the next.
    handed_batches_.push_back(HandedBatch{std::move(turn.batch), Success()});
    turn.batch.clear();
    turn.wake_completer = true;
    return true;
  }
  writing_ = false;
  idle_.notify_all();
  // A pusher's thread writes one batch: a journal thread writes the next.
  if (more) condition_.notify_one();
  if (CanComplete() || completing_) {
    HandOff(turn.batch, Success());
  } else {
    CompleteWritten(lock, turn.batch);
  }
  return false;
}

void TransactionsJournal::HandOff(std::vector<std::shared_ptr<JournalRecord>>& batch,
                                  const Error& result) {
  handed_batches_.push_back(HandedBatch{std::move(batch), result});
  batch.clear();
  condition_.notify_one();
}

void TransactionsJournal::CompleteWritten(std::unique_lock<std::mutex>& lock,
                                          std::vector<std::shared_ptr<JournalRecord>>& batch) {
  completing_ = true;
  lock.unlock();
  {
    BatchAnswers answers;
    CompleteAll(batch, Success());
  }
  lock.lock();
  completing_ = false;
  idle_.notify_all();
}

void TransactionsJournal::CompleteHanded(std::unique_lock<std::mutex>& lock) {
  std::deque<HandedBatch> batches;
  batches.swap(handed_batches_);
  completing_ = true;
  lock.unlock();
  {
    BatchAnswers answers;
    for (HandedBatch& batch : batches) CompleteAll(batch.transactions, batch.result);
  }
  batches.clear();
  lock.lock();
  completing_ = false;
  idle_.notify_all();
}

void TransactionsJournal::WaitForCompletions(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (CanComplete()) {
      // The other thread may have ended with the stop.
      CompleteHanded(lock);
    } else if (completing_) {
      WaitUntil(idle_, lock, [this] { return CanComplete() || !completing_; });
    } else {
      return;
    }
  }
}

void TransactionsJournal::CutFailedBatch(File& file, uint64_t end) {
  try {
    file.Truncate(end);
    file.Flush();
    return;
  } catch (const Error& error) {
    // Whatever is answered now may be contradicted by the next start, so
    // nothing is: the restart replays exactly what is on disk.
    VARDENT_LOG(*this, LoggingLib::Critical,
                "Failed to cut journal file '%1%' back to %2% bytes after a failed write: {%3%}. "
                "Exiting.",
                journal_file_, end, error);
    std::fprintf(stderr,
                 "Failed to cut journal file '%s' back to %llu bytes after a failed "
                 "write: %s. Exiting.\n",
                 journal_file_.c_str(), static_cast<unsigned long long>(end),
                 ErrorToText(error).c_str());
  }
  std::fflush(stderr);
  _exit(kCutFailureStatus);
}

bool TransactionsJournal::TryGrowthSnapshot() {
  // Failing: the memory holds the failed batch, which no snapshot may keep.
  if (failed_.load(std::memory_order_relaxed)) return false;
  try {
    MakeSnapshot();
    snapshot_back_off_ = kSnapshotBackOffFirst;
    return true;
  } catch (const Error& error) {
    // The writer takes the queue into the current journal.
    VARDENT_LOG(*this, LoggingLib::Major,
                "Failed to create snapshot: {%1%}. Going on in the current journal; next try "
                "in %2% ms.",
                error,
                std::chrono::duration_cast<std::chrono::milliseconds>(snapshot_back_off_).count());
    snapshot_retry_at_ = std::chrono::steady_clock::now() + snapshot_back_off_;
    snapshot_back_off_ = std::min(2 * snapshot_back_off_, kSnapshotBackOffLast);
    return false;
  }
}

void TransactionsJournal::FailJournal(const Error& error) {
  if (!refusal_) {
    refusal_ = error;
    failed_.store(true, std::memory_order_release);
    OnFatalError(error);
  }
  CompleteQueued(*refusal_);
}

void TransactionsJournal::WaitForWriter(std::unique_lock<std::mutex>& lock) {
  WaitUntil(idle_, lock, [this] {
    return !writing_ && !completing_ && handed_batches_.empty() && (pending_.empty() || !running_);
  });
}

void TransactionsJournal::Flush() {
  std::lock_guard lock(mutex_);
  if (refusal_ || failed_.load(std::memory_order_relaxed) || next_index_ == first_index_) return;
  try {
    MakeSnapshot();
  } catch (const Error& error) {
    // The current journal goes on; a snapshot is only a shortcut for the next start.
    VARDENT_LOG(*this, LoggingLib::Major, "Failed to create snapshot: {%1%}.", error);
  }
}

void TransactionsJournal::FarFlush() {
  std::lock_guard lock(mutex_);
  if (refusal_ || failed_.load(std::memory_order_relaxed)) return;
  const uint64_t old = next_index_;
  const uint64_t base = ElectionIndexLocked();
  // Published once the new journal is in place: readers meanwhile see
  // the old term, never its jump without its base.
  next_index_ = old + far_flush_distance_;
  last_transaction_.Set(static_cast<int64_t>(next_index_));
  try {
    if (old == first_index_) {
      InitializeJournal(CurrentDigest(), next_index_, base);
    } else {
      MakeSnapshot(base);
    }
  } catch (const Error& error) {
    // The current journal stays: its next record must carry the old index.
    next_index_ = old;
    PublishIndexes();
    last_transaction_.Set(static_cast<int64_t>(next_index_));
    OnFatalError(error);
  }
}

void TransactionsJournal::Stop() {
  std::unique_lock lock(mutex_);
  running_ = false;
  const Error stopping =
      VARDENT_ERROR(0x980097, kSourceFile, 200, "Stop", "Stopping processing transactions.");
  if (!refusal_) refusal_ = stopping;
  condition_.notify_all();
  idle_.notify_all();
  CompleteQueued(stopping);
  lock.unlock();
  // Each ends once no batch waits for it: the last written is completed.
  if (writer_.joinable()) writer_.join();
  if (completer_.joinable()) completer_.join();
  // A pusher's thread may still write or complete a batch.
  lock.lock();
  WaitUntil(idle_, lock, [this] { return !writing_ && !completing_ && handed_batches_.empty(); });
}

}  // namespace Vardent
