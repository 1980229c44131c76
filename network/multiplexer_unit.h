// One I/O thread of the multiplexer with its mutex and operation queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/condition.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "network/operation.h"
#include "network/operation_queue.h"

namespace Vardent::Network {

// One descriptor's readiness in WantedFlag bits; an error or hang-up is 7.
struct IoEvent {
  int descriptor;
  uint8_t events;
};

// The longest a unit waits for readiness before it sweeps deadlines and
// looks at its stop flag. Process-wide; 100 ms until configured.
Clock::duration GetInterruptTimeout();
void SetInterruptTimeout(Clock::duration timeout);

// A pass: wait for readiness without the mutex, hand out the ready
// operations under it, run them without it, take them back and time out the
// overdue under it, then post the pass's completions in one batch.
//
// Nothing that may drop an operation's last reference or run a completion
// happens under the mutex: a socket's destructor may cancel, which locks it.
//
// The thread of a pass keeps one completion of an operation added through
// Multiplexer::AddHere to run itself, as a pool worker would, when a standby
// thread of the unit waits to take the loop over: the request a read brought
// is then handled without waking anyone. A standby
// leads in its place when that completion is about to block (the pool's
// ReleaseFollowUp) or runs through a whole tick of kTakeOver (so for one to
// two ticks), so one handler never keeps the unit's other descriptors
// waiting for long; the thread that gave up the loop becomes a standby.
// One thread at a time runs the loop. The follow-up of a completion about
// to block (the connection's next read) goes with the loop to a standby,
// which runs it first as a kept completion: the standby is woken anyway, a
// pool worker would be one wake more.
//
// A watch whose completion may run on the I/O thread, displaced by an
// operation of its direction, succeeds on the loop's thread at the start of
// the next pass (the displacing operation's readiness or at most an
// interrupt timeout away), before that pass's completions: such a success
// only settles the watch's bookkeeping, not worth a pool wake.
class MultiplexerUnit {
 public:
  // Starts the unit's thread running the given loop; a seam for tests.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  // Standby threads: with one, a read that comes while the thread that gave
  // up the loop still answers (after its flush) found none waiting and went
  // to a pool worker, one wake more before its changes reach the disk; a
  // second one usually waits then.
  static constexpr int kStandbys = 2;

  // The standby's tick while the loop's thread runs completions: one that
  // runs through a whole tick loses it the loop.
  static constexpr Clock::duration kTakeOver = std::chrono::milliseconds(1);

  virtual ~MultiplexerUnit() = default;
  MultiplexerUnit(const MultiplexerUnit&) = delete;
  MultiplexerUnit& operator=(const MultiplexerUnit&) = delete;

  // Starting while a previous thread is joinable ends the process. The
  // standbys are made by the unit's thread on its first pass; without one,
  // every completion is posted.
  void Start(const ThreadFactory& factory = ThreadFactory());
  // Returns once the loop has finished its queue with "Canceled." and every
  // thread has ended.
  void Stop();

  // Releases what is still queued, uncompleted, while every unit is whole:
  // a socket destroyed with its last operation may cancel on any unit.
  // Only on a unit whose thread is not running.
  void DropQueued();

  // Queue `operation` for `descriptor` (deferred while a select wait runs).
  void Add(int descriptor, OperationPtr&& operation);
  void Cancel(int descriptor, const Error& error);

  // Passes completed so far; for tests and benchmarks that watch the loop.
  uint64_t GetPassCount() const { return passes_.load(std::memory_order_acquire); }

 protected:
  MultiplexerUnit() = default;

  // Waits at most the interrupt timeout, without the mutex.
  virtual std::vector<IoEvent> WaitIO() = 0;
  // Under the mutex: make the watched readiness of `descriptor` follow the
  // change (old mask low byte, new mask high byte).
  virtual void ChangeInterest(int descriptor, Change change) = 0;
  // The same once the descriptor's readiness was reported and its
  // operations ran; a unit whose registrations a report disarms re-arms
  // here even when the mask stayed.
  virtual void ChangeInterestAfterEvent(int descriptor, Change change) {
    ChangeInterest(descriptor, change);
  }

  // Under the mutex: finishes the descriptor's operations with `error`
  // because its readiness cannot be watched.
  void FailInterest(int descriptor, const Error& error);
  // Under the mutex (taken here): the descriptors to watch, and from now on
  // additions and cancellations wait for the end of the pass's matching.
  void BeginWait(InterestLists& lists);

 private:
  class Lock;

  struct Turn;

  // The body of both threads: waits for the loop, runs it while it leads,
  // and finishes the queue when stopped.
  void Serve(int me);
  // Under lead_mutex_: waits until `me` leads (true, with the follow-up
  // handed over with the loop, if any, in `handed`) or the queue is
  // finished (false).
  bool AwaitLead(MutexLocker& lock, int me, std::function<void()>& handed);
  // Runs `handed`, then passes until stopped, or until `me` lost the loop
  // during a completion it ran.
  void Lead(int me, std::function<void()> handed);
  // Whether a standby waits to take over; thread_ makes them the first time.
  bool StandbyReady(int me);
  // The release callback of a completion run by the loop's thread.
  static void GiveUpLoop(void* turn, std::function<void()>& follow_up);
  void FinishQueue();
  // One pass of thread `me`; the completion it keeps to run here, when a
  // standby waits at the end of the pass.
  std::function<void()> ProcessQueue(int me);
  // The mutex is held by the callers of these three.
  void ProcessInput();
  void DoAdd(int descriptor, OperationPtr& operation);
  void DoCancel(int descriptor, const Error& error);
  // Posts `batch` and keeps it until the mutex is released.
  void PostUnderLock(CompletionBatch&& batch);
  // One attempt; true when finished, its completion then in `batch`.
  static bool RunOperation(const OperationPtr& operation, CompletionBatch& batch);

  // What a pass collects; used by the thread that runs the loop only.
  struct Pass {
    std::vector<OperationPtr> reads;
    std::vector<OperationPtr> writes;
    std::vector<InterestChange> changes;
    std::vector<int> unmatched;
    std::vector<std::pair<bool, bool>> finished;
    CompletionBatch batch;
    CompletionBatch displaced;

    void Clear() {
      reads.clear();
      writes.clear();
      changes.clear();
      unmatched.clear();
      finished.clear();
      batch.clear();
      displaced.clear();
    }
  };
  Pass pass_;

  // Read by the unit's threads between passes; written by the controlling thread.
  std::atomic<bool> stopped_{true};
  std::thread thread_;
  // Made by thread_ while it runs; joined by Stop after thread_. Thread
  // number i + 1 in Serve.
  std::thread standbys_[kStandbys];
  bool standby_tried_ = false;  // by thread_ only, like standbys_
  std::atomic<uint64_t> passes_{0};

  // Which thread runs the loop. Never held together with mutex_.
  Mutex lead_mutex_;
  Condition lead_condition_;
  int leader_ = 0;  // guarded by lead_mutex_: 0 thread_, i + 1 standbys_[i], -1 none
  // Guarded by lead_mutex_: the thread whose completion, run while it led,
  // runs now; -1 for none.
  int running_here_ = -1;
  uint64_t runs_here_ = 0;  // guarded by lead_mutex_: completions the leader ran
  // Guarded by lead_mutex_: threads in AwaitLead, and those of them asleep
  // until the next completion starts. Every thread may be there for a moment.
  int standby_waits_ = 0;
  int standby_sleeps_ = 0;
  bool finished_ = false;  // guarded by lead_mutex_: the queue is finished
  // Guarded by lead_mutex_: the standby that watches the leader's
  // completions in ticks, -1 for none.
  int watcher_ = -1;
  // Guarded by lead_mutex_: the follow-up of the completion that gave up
  // the loop, for the thread that leads next.
  std::function<void()> handed_;

  Mutex mutex_;
  bool in_wait_ = false;  // guarded by mutex_
  bool passing_ = false;  // guarded by mutex_: a pass is between its matching and its release
  std::deque<std::function<void()>> input_;  // guarded by mutex_
  OperationQueue queue_;                     // guarded by mutex_
  // Batches posted under the mutex; they hold operations, so they are
  // destroyed only after it is released. Guarded by mutex_.
  std::vector<CompletionBatch> posted_;
  // Successes of watches displaced since the last pass. Guarded by mutex_.
  CompletionBatch displaced_;
};

}  // namespace Vardent::Network
