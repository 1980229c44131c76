// The I/O unit's loop, its additions and cancellations.
#include "network/multiplexer_unit.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/assertion.h"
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
class MultiplexerUnit::Lock {
 public:
  explicit Lock(MultiplexerUnit* unit) : unit_(unit) { unit_->mutex_.Lock(); }
  ~Lock() {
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
  if (thread_.joinable()) std::terminate();
  stopped_.store(false);
  std::function<void()> loop = [this] { RunLoop(); };
  try {
    thread_ = factory ? factory(std::move(loop)) : std::thread(std::move(loop));
  } catch (...) {
    stopped_.store(true);
    throw;
  }
}

void MultiplexerUnit::Stop() {
  stopped_.store(true);
  if (thread_.joinable()) thread_.join();
}

void MultiplexerUnit::DropQueued() {
  std::vector<OperationPtr> queued;
  std::deque<std::function<void()>> input;
  Lock lock(this);
  queued = queue_.TakeAll();
  input.swap(input_);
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
    ChangeInterest(descriptor, queue_.Add(descriptor, operation));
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

void MultiplexerUnit::RunLoop() {
  while (!stopped_.load()) ProcessQueue();
  Lock lock(this);
  const Error canceled = VARDENT_ERROR(0x980009, kFile, 137, "RunLoop", "Canceled.");
  CompletionBatch batch;
  for (const InterestChange& change : queue_.FinishAll(canceled, batch)) {
    ChangeInterest(change.descriptor, MakeChange(change.old_mask, change.new_mask));
  }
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

void MultiplexerUnit::ProcessQueue() {
  const std::vector<IoEvent> events = WaitIO();

  // Declared before the locks: they hold operations and completions, which
  // are released only after unlocking.
  std::vector<OperationPtr> reads;
  std::vector<OperationPtr> writes;
  std::vector<InterestChange> changes;
  std::vector<int> unmatched;
  CompletionBatch batch;
  {
    Lock lock(this);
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
  }
  VARDENT_ASSERT(reads.size() == writes.size() && reads.size() == changes.size(), kFile, 184,
                 "ProcessQueue");

  std::vector<std::pair<bool, bool>> finished;
  finished.reserve(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    const bool read_finished = RunOperation(reads[i], batch);
    const bool write_finished = RunOperation(writes[i], batch);
    finished.emplace_back(read_finished, write_finished);
  }

  {
    Lock lock(this);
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
  PostBatch(batch);
  passes_.fetch_add(1, std::memory_order_release);
}

}  // namespace Vardent::Network
