// The memory budget of the requests that the server reads and handles, over
// all its connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/exception.h"

namespace Vardent {

class RequestMemory;

// What one request holds of the budget: charged as its fields are decoded,
// given back all at once when the last holder lets it go (after the answer
// has been written). Used by one reader at a time.
class MemoryCharge {
 public:
  using Resume = std::function<void(const Error&)>;

  explicit MemoryCharge(std::shared_ptr<RequestMemory> memory) : memory_(std::move(memory)) {}
  ~MemoryCharge();
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Before `bytes` more are received: true when they are charged, false
  // when the budget is short. A request that would hold more than the whole
  // budget throws 0x980001.
  bool TryReserve(uint64_t bytes);
  // After TryReserve failed: `resume` is posted with success once the bytes
  // are charged, or with 0x980192 when no memory came back by `deadline`.
  void Wait(uint64_t bytes, const Clock::time_point& deadline, Resume&& resume);
  // Memory decoded beyond the bytes received (map nodes, vector slack):
  // charged without waiting, since the receives that follow wait.
  void Add(uint64_t bytes);

  uint64_t GetHeld() const { return held_; }
  // Whether TryReserve found the request larger than the whole budget.
  bool IsOverBudget() const { return over_budget_; }

 private:
  friend class RequestMemory;
  const std::shared_ptr<RequestMemory> memory_;
  uint64_t held_ = 0;
  bool over_budget_ = false;
};

// The budget. A request's first kFreeBytes never wait (they are counted),
// so that small requests are served however the budget is used by large
// ones; above that, a request waits to be read until memory comes back.
// Waiting requests are served in arrival order.
class RequestMemory : public std::enable_shared_from_this<RequestMemory> {
 public:
  static constexpr uint64_t kFreeBytes = 64 * 1024;
  // The default budget: a quarter of the machine's memory, at most this.
  static constexpr uint64_t kMaxDefaultLimit = 1ull << 30;
  static uint64_t DefaultLimit();

  // 0: no limit.
  explicit RequestMemory(uint64_t limit) : limit_(limit) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  void SetLimit(uint64_t limit);
  uint64_t GetLimit() const;
  // Bytes held by requests now.
  uint64_t GetUsed() const;

 private:
  friend class MemoryCharge;
  struct Waiter {
    MemoryCharge* charge;
    uint64_t bytes;
    MemoryCharge::Resume resume;
  };

  bool TryReserve(MemoryCharge& charge, uint64_t bytes);
  // Takes `bytes` from the budget when they fit.
  bool TakeIfFits(uint64_t bytes, uint64_t limit);
  void Wait(MemoryCharge& charge, uint64_t bytes, const Clock::time_point& deadline,
            MemoryCharge::Resume&& resume);
  void Add(uint64_t bytes);
  // Gives `bytes` back and lets the waiters that now fit go on.
  void Release(uint64_t bytes);
  void Grant();
  // Under mutex_: takes out the waiters at the front that fit.
  void GrantWaiters(std::deque<Waiter>& granted);
  void Expire(uint64_t ticket);

  // Charges that fit go without the mutex; the waiters flag and the used
  // bytes are sequentially consistent, so that a release sees a waiter or
  // the waiter sees the released bytes.
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> has_waiters_{false};
  std::mutex mutex_;
  uint64_t next_ticket_ = 0;                         // guarded by mutex_
  std::deque<std::pair<uint64_t, Waiter>> waiters_;  // guarded by mutex_, by ticket
};

// Gives memory freed in large amounts back to the system: once at least
// kTrimAfter bytes have been noted, one pass over the allocator's free
// memory is posted.
void NoteLargeFree(uint64_t bytes);

}  // namespace Vardent
