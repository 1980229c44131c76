// Worker and timer loops of the thread pool's executor.
#include "common/thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while `word` holds `expected`, no longer than kLongestSleep. Comes
// back early on a wake, a signal or a word already changed: callers re-test.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  timespec relative;
  relative.tv_sec = static_cast<time_t>(duration_cast<seconds>(kLongestSleep).count());
  relative.tv_nsec =
      static_cast<long>(duration_cast<nanoseconds>(kLongestSleep - seconds(relative.tv_sec)).count());
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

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
  Sleeper* idle;
  {
    MutexLocker lock(&queue_mutex_);
    idle = TakeIdle();
    if (idle != nullptr) {
      idle->task = std::move(task);
    } else {
      queue_.push_back(std::move(task));
    }
  }
  // Woken after the unlock, so the wake's cost stays out of the lock.
  if (idle != nullptr) Wake(idle);
}

void AsyncExecutor::Post(std::vector<Task>& tasks) {
  if (tasks.size() == 1) {
    Post(std::move(tasks.front()));
    return;
  }
  // The idle workers take the first tasks, one each; the rest queue.
  Sleeper* woken = nullptr;  // linked through `next`, which TakeIdle freed
  {
    MutexLocker lock(&queue_mutex_);
    for (const Task& task : tasks) {
      Sleeper* const idle = TakeIdle();
      if (idle == nullptr) {
        queue_.push_back(task);
        continue;
      }
      idle->task = task;
      idle->next = woken;
      woken = idle;
    }
  }
  while (woken != nullptr) {
    // Read before the wake: a woken worker may stack itself idle again.
    Sleeper* const next = woken->next;
    Wake(woken);
    woken = next;
  }
}

AsyncExecutor::Sleeper* AsyncExecutor::TakeIdle() {
  Sleeper* const top = idle_;
  if (top != nullptr) idle_ = top->next;
  return top;
}

void AsyncExecutor::Wake(Sleeper* sleeper) {
  sleeper->word.store(Sleeper::kWoken, std::memory_order_release);
  FutexWakeOne(sleeper->word);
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
    sleepers_ = std::make_unique<Sleeper[]>(thread_count_);
    workers_.reserve(thread_count_);
    for (uint64_t i = 0; i < thread_count_; ++i) {
      workers_.emplace_back([this, self = &sleepers_[i]] { WorkerLoop(*self); });
    }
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
  Sleeper* idle = nullptr;
  {
    MutexLocker lock(&queue_mutex_);
    draining_ = true;
    // From now on no worker stacks itself idle; those idle are woken with
    // no task and end once the queue is empty.
    idle = std::exchange(idle_, nullptr);
  }
  while (idle != nullptr) {
    Sleeper* const next = idle->next;
    Wake(idle);
    idle = next;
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
  if (continuation.on_release != nullptr) continuation.on_release(continuation.release_context, task);
  if (task) {
    Sleeper* idle;
    {
      MutexLocker lock(&owner->queue_mutex_);
      idle = owner->TakeIdle();
      if (idle != nullptr) {
        idle->task = std::move(task);
      } else {
        // It was to run next.
        owner->queue_.push_front(std::move(task));
      }
    }
    if (idle != nullptr) Wake(idle);
  }
}

void AsyncExecutor::WorkerLoop(Sleeper& self) {
  Task slot;
  continuation = Continuation{this, &slot, 0};
  for (;;) {
    Task task;
    {
      MutexLocker lock(&queue_mutex_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (draining_) {
        continuation = Continuation{};
        return;
      } else {
        self.word.store(Sleeper::kAsleep, std::memory_order_relaxed);
        self.next = idle_;
        idle_ = &self;
      }
    }
    if (!task) {
      // Once stacked, only a waker ends the wait: it took this worker off
      // the stack and may not have set the word yet.
      while (self.word.load(std::memory_order_acquire) != Sleeper::kWoken) {
        FutexWait(self.word, Sleeper::kAsleep);
      }
      task = std::exchange(self.task, nullptr);
      if (!task) continue;  // woken to stop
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
