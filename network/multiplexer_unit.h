// One I/O thread of the multiplexer with its mutex and operation queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/clock.h"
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
class MultiplexerUnit {
 public:
  // Starts the unit's thread running the given loop; a seam for tests.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  virtual ~MultiplexerUnit() = default;
  MultiplexerUnit(const MultiplexerUnit&) = delete;
  MultiplexerUnit& operator=(const MultiplexerUnit&) = delete;

  // Starting while the previous thread is joinable ends the process.
  void Start(const ThreadFactory& factory = ThreadFactory());
  // Returns once the thread has finished its queue with "Canceled.".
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

  void RunLoop();
  void ProcessQueue();
  // The mutex is held by the callers of these three.
  void ProcessInput();
  void DoAdd(int descriptor, OperationPtr& operation);
  void DoCancel(int descriptor, const Error& error);
  // Posts `batch` and keeps it until the mutex is released.
  void PostUnderLock(CompletionBatch&& batch);
  // One attempt; true when finished, its completion then in `batch`.
  static bool RunOperation(const OperationPtr& operation, CompletionBatch& batch);

  // Read by the unit's thread between passes; written by the controlling thread.
  std::atomic<bool> stopped_{true};
  std::thread thread_;
  std::atomic<uint64_t> passes_{0};

  Mutex mutex_;
  bool in_wait_ = false;                     // guarded by mutex_
  std::deque<std::function<void()>> input_;  // guarded by mutex_
  OperationQueue queue_;                     // guarded by mutex_
  // Batches posted under the mutex; they hold operations, so they are
  // destroyed only after it is released. Guarded by mutex_.
  std::vector<CompletionBatch> posted_;
};

}  // namespace Vardent::Network
