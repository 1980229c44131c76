// The thread pool's executor: worker threads, a timer thread for delayed
// tasks and a per-worker continuation slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/condition.h"
#include "common/execution_pool.h"
#include "common/mutex.h"

namespace Vardent {

// Every task runs through ExecuteSafely, so a failing task is reported on the
// error console and never ends a worker.
//
// A task running on a worker hands its first follow-up `Post` to that same
// worker's continuation slot: no lock, no wake-up, and the follow-up runs
// right after the task returns, before anything from the shared queue. A
// chain holds at most kChainFactor * thread count tasks; the next post of
// the chain goes through the shared queue so other work is not starved.
// Where this scope sits among the others: docs/request_path.md.
//
// Start and Stop are called once each, in that order, on one thread. Stop
// drops the delayed tasks, then lets the workers drain the shared queue.
class AsyncExecutor : public ExecutionPool {
 public:
  static constexpr uint64_t kChainFactor = 20;

  explicit AsyncExecutor(uint64_t thread_count = 1) : thread_count_(thread_count) {}
  ~AsyncExecutor() override;
  AsyncExecutor(const AsyncExecutor&) = delete;
  AsyncExecutor& operator=(const AsyncExecutor&) = delete;

  void Post(Task&& task) override;
  void Post(std::vector<Task>& tasks) override;
  // Whether the calling thread is one of this executor's workers.
  bool OnWorker() const;
  // Runs `task` on the calling thread, which must be none of the workers, as
  // a worker would: OnWorker holds, and its follow-up posts run here after
  // it. A ReleaseFollowUp inside calls `on_release(context, follow_up)`
  // after the release hook, so the thread can hand on what it would
  // otherwise keep waiting meanwhile; it may take the follow-up too (to a
  // thread it wakes anyway), and what it leaves goes to the front of the
  // shared queue.
  using ReleaseCallback = void (*)(void* context, Task& follow_up);
  void RunHere(Task&& task, ReleaseCallback on_release, void* context);
  void PostAt(const Clock::time_point& when, Task&& task) override;
  void PostAfter(const Clock::duration& delay, Task&& task) override;

  // Creates the workers, then the timer thread. When a thread cannot be
  // made, the threads already made are stopped and joined before the
  // failure is thrown.
  void Start();
  // Drops the delayed tasks, joins the timer thread, then joins the workers
  // once they have run everything queued, including what running tasks post
  // while the pool stops.
  void Stop();

  uint64_t GetThreadCount() const { return thread_count_; }

  // Called by a task about to block (a disk flush): the thread's release
  // hook hands on the work the task holds of its own, and the follow-up it
  // left in its worker's continuation slot goes to the front of the shared
  // queue, so another worker runs it meanwhile; on a thread in RunHere, the
  // release callback is offered the follow-up first. Nothing on other
  // threads.
  static void ReleaseFollowUp();
  // The calling worker's release hook, or null for none: set by a task
  // that keeps further work on its thread (requests read ahead) while it
  // runs, and cleared before it ends.
  static void SetReleaseHook(void (*hook)());

 protected:
  // Only before Start.
  void SetThreadCount(uint64_t thread_count) { thread_count_ = thread_count; }

 private:
  struct DelayedTask {
    int64_t deadline;  // Clock time point in nanoseconds
    Task task;
  };

  // Heap order: the earliest deadline on top.
  static bool Later(const DelayedTask& left, const DelayedTask& right);

  void ScheduleAt(int64_t deadline, Task&& task);
  void WorkerLoop();
  void TimerLoop();
  // Sets the stop flag, wakes every thread and joins those that run.
  void JoinAll();

  Mutex queue_mutex_;
  std::deque<Task> queue_;  // guarded by queue_mutex_
  Condition queue_condition_;
  std::vector<std::thread> workers_;

  Mutex timer_mutex_;                 // taken before queue_mutex_, never after
  std::vector<DelayedTask> delayed_;  // guarded by timer_mutex_; earliest on top
  Condition timer_condition_;
  std::thread timer_thread_;

  // Set once by Stop; read under timer_mutex_ by the timer thread and
  // ScheduleAt.
  std::atomic<bool> stop_{false};
  // Set by JoinAll once the delayed tasks are dropped, whose destructors may
  // post: from then on a worker that finds the queue empty ends.
  bool draining_ = false;  // guarded by queue_mutex_
  uint64_t thread_count_;
};

}  // namespace Vardent
