// The I/O unit's loop, its additions and cancellations.
#include "network/multiplexer_unit.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "common/assertion.h"
#include "common/execute_safely.h"
#include "common/thread_pool.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/multiplexer_unit";
constexpr int64_t kDefaultInterruptTimeout = 100'000'000;

std::atomic<int64_t> interrupt_timeout{kDefaultInterruptTimeout};

void PostBatch(CompletionBatch& batch) { ThreadPool::Instance()->Post(batch); }

}  // namespace

Clock::duration GetInterruptTimeout() {
  return Clock::duration(interrupt_timeout.load(std::memory_order_relaxed));
}

void SetInterruptTimeout(Clock::duration timeout) {
  interrupt_timeout.store(timeout.count(), std::memory_order_relaxed);
}

// Holds the unit mutex; at the end takes what left the queue and the batches
// posted meanwhile, and drops them only after unlocking.
class SCOPED_CAPABILITY MultiplexerUnit::Lock {
 public:
  explicit Lock(MultiplexerUnit* unit) ACQUIRE(unit->mutex_) : unit_(unit) { unit_->mutex_.Lock(); }
  ~Lock() RELEASE() {
    std::vector<OperationPtr> released = unit_->queue_.TakeReleased();
    std::vector<CompletionBatch> posted = std::exchange(unit_->posted_, {});
    unit_->mutex_.Unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  MultiplexerUnit* unit_;
};

void MultiplexerUnit::Start(const ThreadFactory& factory) {
  for (const std::thread& standby : standbys_) {
    if (standby.joinable()) std::terminate();
  }
  if (thread_.joinable()) std::terminate();
  standby_tried_ = false;
  {
    MutexLocker lock(&lead_mutex_);
    leader_ = 0;
    watcher_ = -1;
    running_here_ = -1;
    standby_waits_ = standby_sleeps_ = 0;
    finished_ = false;
  }
  stopped_.store(false);
  std::function<void()> loop = [this] { Serve(0); };
  try {
    thread_ = factory ? factory(std::move(loop)) : std::thread(std::move(loop));
  } catch (...) {
    stopped_.store(true);
    throw;
  }
}

void MultiplexerUnit::Stop() {
  stopped_.store(true);
  // thread_ alone makes the standbys: once it has ended, standbys_ is settled.
  if (thread_.joinable()) thread_.join();
  for (std::thread& standby : standbys_) {
    if (standby.joinable()) standby.join();
  }
}

void MultiplexerUnit::DropQueued() {
  std::vector<OperationPtr> queued;
  std::deque<std::function<void()>> input;
  CompletionBatch displaced;
  Lock lock(this);
  queued = queue_.TakeAll();
  input.swap(input_);
  displaced.swap(displaced_);
  in_wait_ = false;
}

void MultiplexerUnit::Add(int descriptor, OperationPtr&& operation) {
  OperationPtr held = std::move(operation);
  Lock lock(this);
  if (in_wait_) {
    input_.push_back([this, descriptor, operation = std::move(held)]() mutable {
      DoAdd(descriptor, operation);
    });
    return;
  }
  DoAdd(descriptor, held);
}

void MultiplexerUnit::Cancel(int descriptor, const Error& error) {
  Lock lock(this);
  if (in_wait_) {
    input_.push_back([this, descriptor, error] { DoCancel(descriptor, error); });
    return;
  }
  DoCancel(descriptor, error);
}

void MultiplexerUnit::DoAdd(int descriptor, OperationPtr& operation) {
  try {
    ChangeInterest(descriptor, queue_.Add(descriptor, operation, &displaced_));
  } catch (const Error& error) {
    PostCompletion(operation, error);
  }
  // A displaced or refused operation is dropped after unlocking.
  queue_.Retire(std::move(operation));
}

void MultiplexerUnit::DoCancel(int descriptor, const Error& error) {
  CompletionBatch batch;
  ChangeInterest(descriptor, queue_.Cancel(descriptor, error, batch));
  PostUnderLock(std::move(batch));
}

void MultiplexerUnit::FailInterest(int descriptor, const Error& error) {
  CompletionBatch batch;
  queue_.Cancel(descriptor, error, batch);
  PostUnderLock(std::move(batch));
}

void MultiplexerUnit::PostUnderLock(CompletionBatch&& batch) {
  if (batch.empty()) return;
  PostBatch(batch);
  posted_.push_back(std::move(batch));
}

void MultiplexerUnit::BeginWait(InterestLists& lists) {
  Lock lock(this);
  queue_.CollectInterest(lists);
  in_wait_ = true;
}

void MultiplexerUnit::ProcessInput() {
  if (!in_wait_) {
    VARDENT_ASSERT(input_.empty(), kFile, 124, "ProcessInput");
    return;
  }
  while (!input_.empty()) {
    input_.front()();
    input_.pop_front();
  }
  in_wait_ = false;
}

// The loop's thread and what it runs here, for the release callback.
struct MultiplexerUnit::Turn {
  MultiplexerUnit* unit;
  int me;
};

void MultiplexerUnit::Serve(int me) {
  for (;;) {
    std::function<void()> handed;
    {
      MutexLocker lock(&lead_mutex_);
      if (!AwaitLead(lock, me, handed)) return;
    }
    Lead(me, std::move(handed));
    if (!stopped_.load()) continue;
    {
      MutexLocker lock(&lead_mutex_);
      // Lost the loop during its last completion: the leader finishes.
      if (leader_ != me) continue;
    }
    FinishQueue();
    MutexLocker lock(&lead_mutex_);
    finished_ = true;
    lead_condition_.NotifyAll();
    return;
  }
}

bool MultiplexerUnit::AwaitLead(MutexLocker& lock, int me, std::function<void()>& handed) {
  ++standby_waits_;
  for (;;) {
    if (finished_ || leader_ == me) break;
    if (leader_ < 0) {
      leader_ = me;
      handed = std::move(handed_);
      handed_ = nullptr;
      break;
    }
    // One standby watches at a time; the others sleep until it leaves the
    // watch, so a busy loop wakes one thread per tick, not every standby.
    if (watcher_ >= 0 && watcher_ != me) {
      while (!finished_ && leader_ >= 0 && leader_ != me && watcher_ >= 0) {
        lead_condition_.Wait(lock);
      }
      continue;
    }
    watcher_ = me;
    // Watches the leader's completions in ticks: one that ran through a
    // whole tick loses it the loop. Waking the standby for every completion
    // would cost more than the completion.
    const uint64_t seen = runs_here_;
    const int watched = leader_;
    const bool running = running_here_ == watched;
    const Clock::time_point deadline = Clock::now() + kTakeOver;
    while (!finished_ && leader_ >= 0 && lead_condition_.Wait(lock, deadline)) {
    }
    if (finished_ || leader_ < 0) {
      watcher_ = -1;
      continue;
    }
    // Only a completion of the leader it watched, the same all the tick:
    // another standby may have taken over meanwhile.
    if (leader_ == watched && running && running_here_ == watched && runs_here_ == seen) {
      leader_ = me;
      watcher_ = -1;
      // The new leader's completions need a watcher too.
      if (standby_waits_ > 1) lead_condition_.NotifyAll();
      break;
    }
    if (running_here_ == leader_ || runs_here_ != seen) continue;
    // A tick without a completion: sleep until the next one starts, which
    // wakes a sleeper to watch it.
    watcher_ = -1;
    ++standby_sleeps_;
    while (!finished_ && leader_ >= 0 && runs_here_ == seen) lead_condition_.Wait(lock);
    --standby_sleeps_;
  }
  --standby_waits_;
  return !finished_;
}

void MultiplexerUnit::Lead(int me, std::function<void()> handed) {
  std::function<void()> completion = std::move(handed);
  for (;;) {
    // A handed follow-up runs even when stopping: it is a pool task.
    if (!completion) {
      if (stopped_.load()) return;
      completion = ProcessQueue(me);
      if (!completion) continue;
    }
    {
      MutexLocker lock(&lead_mutex_);
      running_here_ = me;
      ++runs_here_;
      if (standby_sleeps_ > 0) lead_condition_.NotifyOne();
    }
    Turn turn{this, me};
    ThreadPool::Instance()->RunHere(std::move(completion), &GiveUpLoop, &turn);
    completion = nullptr;
    MutexLocker lock(&lead_mutex_);
    // A thread that lost the loop meanwhile may run its next completion.
    if (running_here_ == me) running_here_ = -1;
    if (leader_ != me) return;
  }
}

bool MultiplexerUnit::StandbyReady(int me) {
  // Only thread_ makes the standbys, once.
  if (me == 0 && !standby_tried_) {
    standby_tried_ = true;
    for (int i = 0; i < kStandbys; ++i) {
      try {
        standbys_[i] = std::thread([this, i] { Serve(i + 1); });
      } catch (...) {
        // Without a standby every completion is posted.
        break;
      }
    }
  }
  MutexLocker lock(&lead_mutex_);
  return standby_waits_ > 0;
}

void MultiplexerUnit::GiveUpLoop(void* context, std::function<void()>& follow_up) {
  const Turn& turn = *static_cast<Turn*>(context);
  MultiplexerUnit* const unit = turn.unit;
  {
    MutexLocker lock(&unit->lead_mutex_);
    if (unit->leader_ != turn.me) return;
    unit->leader_ = -1;
    // Only to a standby that waits now, so it is never left behind.
    if (follow_up && unit->standby_waits_ > 0 && !unit->finished_) {
      unit->handed_ = std::move(follow_up);
      follow_up = nullptr;
    }
  }
  // After the unlock: the woken standby does not wait for the mutex again.
  // Any one of them takes the loop; the others stay asleep.
  unit->lead_condition_.NotifyOne();
}

void MultiplexerUnit::FinishQueue() {
  Lock lock(this);
  const Error canceled = VARDENT_ERROR(0x980009, kFile, 253, "FinishQueue", "Canceled.");
  CompletionBatch batch;
  for (const InterestChange& change : queue_.FinishAll(canceled, batch)) {
    ChangeInterest(change.descriptor, MakeChange(change.old_mask, change.new_mask));
  }
  for (std::function<void()>& success : displaced_) batch.push_back(std::move(success));
  displaced_.clear();
  PostUnderLock(std::move(batch));
}

bool MultiplexerUnit::RunOperation(const OperationPtr& operation, CompletionBatch& batch) {
  if (!operation) return false;
  try {
    if (!operation->Run()) return false;
    if (Completion completion = operation->TakeCompletion()) {
      batch.push_back(CompletionTask(std::move(completion), Success()));
    }
  } catch (const Error& error) {
    if (Completion completion = operation->TakeCompletion()) {
      batch.push_back(CompletionTask(std::move(completion), error));
    }
  }
  return true;
}

std::function<void()> MultiplexerUnit::ProcessQueue(int me) {
  const std::vector<IoEvent> events = WaitIO();

  // Outside the locks: they hold operations and completions, which are
  // released only after unlocking. Kept from pass to pass, with their room.
  std::vector<OperationPtr>& reads = pass_.reads;
  std::vector<OperationPtr>& writes = pass_.writes;
  std::vector<InterestChange>& changes = pass_.changes;
  std::vector<int>& unmatched = pass_.unmatched;
  CompletionBatch& batch = pass_.batch;
  pass_.Clear();
  {
    Lock lock(this);
    // One thread at a time runs the loop.
    VARDENT_ASSERT(!passing_, kFile, 168, "ProcessQueue");
    passing_ = true;
    for (const IoEvent& event : events) {
      OperationPtr read;
      OperationPtr write;
      const uint8_t mask = queue_.Get(event.descriptor, event.events, read, write);
      if (mask == 0) {
        unmatched.push_back(event.descriptor);
        continue;
      }
      VARDENT_ASSERT(read || write, kFile, 177, "ProcessQueue");
      reads.push_back(std::move(read));
      writes.push_back(std::move(write));
      changes.push_back({event.descriptor, mask, 0});
    }
    ProcessInput();
    pass_.displaced.swap(displaced_);
  }
  VARDENT_ASSERT(reads.size() == writes.size() && reads.size() == changes.size(), kFile, 184,
                 "ProcessQueue");
  // Before the pass's own completions: a displaced watch has ended before
  // the operation that displaced it goes on.
  for (const std::function<void()>& success : pass_.displaced) ExecuteSafely(success);

  std::vector<std::pair<bool, bool>>& finished = pass_.finished;
  // The last completion that may run on this thread.
  size_t keepable = SIZE_MAX;
  const auto run = [&batch, &keepable](const OperationPtr& operation) {
    const size_t before = batch.size();
    const bool done = RunOperation(operation, batch);
    if (batch.size() > before && operation->IoCompletionAllowed()) keepable = before;
    return done;
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    const bool read_finished = run(reads[i]);
    const bool write_finished = run(writes[i]);
    finished.emplace_back(read_finished, write_finished);
  }

  {
    Lock lock(this);
    passing_ = false;
    for (size_t i = 0; i < changes.size(); ++i) {
      changes[i].new_mask = queue_.Release(changes[i].descriptor, reads[i], writes[i],
                                           finished[i].first, finished[i].second, batch);
    }
    for (const InterestChange& change : changes) {
      ChangeInterestAfterEvent(change.descriptor, MakeChange(change.old_mask, change.new_mask));
    }
    // A report that ran nothing still used up a one-shot registration.
    for (const int descriptor : unmatched) {
      const uint8_t mask = queue_.InterestMask(descriptor);
      ChangeInterestAfterEvent(descriptor, MakeChange(mask, mask));
    }
    for (const InterestChange& change : queue_.FinishExpired(batch)) {
      ChangeInterest(change.descriptor, MakeChange(change.old_mask, change.new_mask));
    }
  }
  std::function<void()> kept;
  // Asked at the end of the pass, not before its wait: the thread that gave
  // up the loop during its last completion is usually back on standby by
  // the time the next read has come.
  const bool keep_one = StandbyReady(me);
  if (keep_one && keepable != SIZE_MAX) {
    kept = std::move(batch[keepable]);
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(keepable));
  }
  if (!batch.empty()) PostBatch(batch);
  pass_.Clear();
  passes_.fetch_add(1, std::memory_order_release);
  return kept;
}

}  // namespace Vardent::Network
