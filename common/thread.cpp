// Worker and timer loops of the thread pool's executor.
#include "common/thread.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/assertion.h"
#include "common/execute_safely.h"

namespace Vardent {

namespace {

// The running worker's continuation state; all null or zero on threads that
// are not workers. `owner` keeps a worker of one executor from taking the
// posts meant for another.
struct Continuation {
  AsyncExecutor* owner = nullptr;
  ExecutionPool::Task* slot = nullptr;
  uint64_t chain_length = 0;
  // Set by RunHere on a thread that is not a worker.
  AsyncExecutor::ReleaseCallback on_release = nullptr;
  void* release_context = nullptr;
};
thread_local Continuation continuation;
thread_local void (*release_hook)() = nullptr;

// Runs the task, then every follow-up it leaves in the slot. Each task is
// destroyed before the next runs; a destructor may post again.
void RunChain(ExecutionPool::Task task, ExecutionPool::Task& slot) {
  continuation.chain_length = 1;
  ExecuteSafely(task);
  task = nullptr;
  while (slot) {
    ExecutionPool::Task next = std::exchange(slot, nullptr);
    ExecuteSafely(next);
  }
}

}  // namespace

AsyncExecutor::~AsyncExecutor() {
  // Destroying a joinable thread ends the process; an owner that never
  // stopped the pool gets the stop here.
  if (timer_thread_.joinable()) Stop();
  // Leftover tasks go unrun. Their destructors may post again, so each round
  // destroys them outside the containers that such posts land in.
  while (!queue_.empty() || !delayed_.empty()) {
    std::deque<Task> queued;
    std::vector<DelayedTask> delayed;
    {
      MutexLocker lock(&timer_mutex_);
      delayed.swap(delayed_);
    }
    {
      MutexLocker lock(&queue_mutex_);
      queued.swap(queue_);
    }
  }
}

bool AsyncExecutor::Later(const DelayedTask& left, const DelayedTask& right) {
  return left.deadline > right.deadline;
}

bool AsyncExecutor::OnWorker() const { return continuation.owner == this; }

void AsyncExecutor::RunHere(Task&& task, ReleaseCallback on_release, void* context) {
  VARDENT_ASSERT(continuation.owner == nullptr, "common/thread", 70, "RunHere");
  Task slot;
  continuation = Continuation{this, &slot, 0, on_release, context};
  RunChain(std::move(task), slot);
  continuation = Continuation{};
}

void AsyncExecutor::Post(Task&& task) {
  if (continuation.owner == this && continuation.chain_length < kChainFactor * thread_count_ &&
      !*continuation.slot) {
    ++continuation.chain_length;
    *continuation.slot = std::move(task);
    return;
  }
  {
    MutexLocker lock(&queue_mutex_);
    queue_.push_back(std::move(task));
  }
  // Woken after the unlock, a worker does not wait for the mutex again: on
  // this core it would otherwise run, block and be woken a second time.
  queue_condition_.NotifyOne();
}

void AsyncExecutor::Post(std::vector<Task>& tasks) {
  if (tasks.size() == 1) {
    Post(std::move(tasks.front()));
    return;
  }
  {
    MutexLocker lock(&queue_mutex_);
    queue_.insert(queue_.end(), tasks.begin(), tasks.end());
  }
  // One wake-up per task, no more than there are workers: waking them all
  // for a short batch only makes most find the queue empty again.
  const uint64_t wakes = std::min<uint64_t>(tasks.size(), thread_count_);
  for (uint64_t i = 0; i < wakes; ++i) queue_condition_.NotifyOne();
}

void AsyncExecutor::PostAt(const Clock::time_point& when, Task&& task) {
  if (when > Clock::now()) {
    ScheduleAt(when.time_since_epoch().count(), std::move(task));
  } else {
    Post(std::move(task));
  }
}

void AsyncExecutor::PostAfter(const Clock::duration& delay, Task&& task) {
  if (delay.count() <= 0) {
    Post(std::move(task));
    return;
  }
  // A delay past the end of the clock waits for ever instead of wrapping
  // round into the past.
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t latest = std::numeric_limits<int64_t>::max();
  const int64_t deadline = delay.count() > latest - now ? latest : now + delay.count();
  ScheduleAt(deadline, std::move(task));
}

void AsyncExecutor::ScheduleAt(int64_t deadline, Task&& task) {
  {
    MutexLocker lock(&timer_mutex_);
    if (!stop_.load()) {
      const bool earliest = delayed_.empty() || delayed_.front().deadline > deadline;
      delayed_.push_back(DelayedTask{deadline, std::move(task)});
      std::push_heap(delayed_.begin(), delayed_.end(), Later);
      if (earliest) timer_condition_.NotifyOne();
      return;
    }
  }
  // Stopping: dropped without running, destroyed outside the lock since its
  // destructor may post again.
  Task dropped = std::move(task);
}

void AsyncExecutor::Start() {
  try {
    workers_.reserve(thread_count_);
    for (uint64_t i = 0; i < thread_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    timer_thread_ = std::thread([this] { TimerLoop(); });
  } catch (...) {
    JoinAll();
    throw;
  }
}

void AsyncExecutor::Stop() {
  stop_.store(true);
  std::vector<DelayedTask> dropped;
  {
    MutexLocker lock(&timer_mutex_);
    dropped.swap(delayed_);
    timer_condition_.NotifyAll();
  }
  // Destructors of dropped tasks may post; no lock of ours is held here.
  dropped.clear();
  VARDENT_ASSERT(timer_thread_.joinable(), "common/thread", 143, "Stop");
  JoinAll();
}

void AsyncExecutor::JoinAll() {
  stop_.store(true);
  {
    MutexLocker lock(&timer_mutex_);
    timer_condition_.NotifyAll();
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  {
    MutexLocker lock(&queue_mutex_);
    draining_ = true;
    queue_condition_.NotifyAll();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void AsyncExecutor::SetReleaseHook(void (*hook)()) { release_hook = hook; }

void AsyncExecutor::ReleaseFollowUp() {
  AsyncExecutor* const owner = continuation.owner;
  if (owner == nullptr) return;
  if (release_hook != nullptr) release_hook();
  Task task = std::exchange(*continuation.slot, nullptr);
  if (continuation.on_release != nullptr)
    continuation.on_release(continuation.release_context, task);
  if (task) {
    {
      MutexLocker lock(&owner->queue_mutex_);
      // It was to run next.
      owner->queue_.push_front(std::move(task));
    }
    owner->queue_condition_.NotifyOne();
  }
}

void AsyncExecutor::WorkerLoop() {
  Task slot;
  continuation = Continuation{this, &slot, 0};
  for (;;) {
    Task task;
    {
      MutexLocker lock(&queue_mutex_);
      while (queue_.empty()) {
        if (draining_) {
          continuation = Continuation{};
          return;
        }
        queue_condition_.Wait(lock);
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    RunChain(std::move(task), slot);
  }
}

void AsyncExecutor::TimerLoop() {
  MutexLocker lock(&timer_mutex_);
  while (!stop_.load()) {
    if (delayed_.empty()) {
      timer_condition_.Wait(lock);
      continue;
    }
    const int64_t deadline = delayed_.front().deadline;
    if (deadline > Clock::now().time_since_epoch().count()) {
      timer_condition_.Wait(lock, Clock::time_point(Clock::duration(deadline)));
      continue;
    }
    std::pop_heap(delayed_.begin(), delayed_.end(), Later);
    Task task = std::move(delayed_.back().task);
    delayed_.pop_back();
    // Under timer_mutex_: the lock order is timer, then queue. Moved, not
    // copied, so no task payload is destroyed while the lock is held.
    Post(std::move(task));
  }
}

}  // namespace Vardent
