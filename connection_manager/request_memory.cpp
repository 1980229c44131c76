// The memory budget of requests being read or handled.
#include "connection_manager/request_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "common/thread_pool.h"
#include "connection_manager/field_limits.h"

namespace Vardent {

namespace {

// Keeps one shared count of bytes, used_, against limit_, and parks requests that do not fit. A
// charge first tries TryReserve, which takes bytes without the mutex; on false its owner calls
// Wait, which queues the charge under a ticket. Release, a changed limit and an expired wait each
// go through GrantWaiters, which charges the waiters at the front. Their resumes are collected
// under mutex_ and posted to the thread pool after it is unlocked.
constexpr char kSourceFile[] = "connection_manager/request_memory";
// Freed memory noted before the allocator is asked to give it back.
constexpr uint64_t kTrimAfter = 32ull << 20;
// The memory is freed just after it is noted (when the last holder lets go).
constexpr std::chrono::milliseconds kTrimDelay{200};

std::atomic<uint64_t> freed_since_trim{0};

// Runs the continuation as a pool task, so whoever releases memory, often a destructor, does not
// run another request's work on its own stack.
void PostResume(MemoryCharge::Resume&& resume, const Error& error) {
  ThreadPool::Instance()->Post([resume = std::move(resume), error] { resume(error); });
}

}  // namespace

void NoteLargeFree(uint64_t bytes) {
  if (freed_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  // Several threads can pass the check above together, but the exchange hands the sum to one of
  // them. With 30 MiB noted and two threads adding 2 MiB each, one may take 34 MiB and post the
  // trim while the other gets 0 and returns.
  if (freed_since_trim.exchange(0, std::memory_order_relaxed) < kTrimAfter) return;
  // Freed blocks of the pool threads' arenas stay with the process otherwise.
  ThreadPool::Instance()->PostAfter(kTrimDelay, [] { malloc_trim(0); });
}

MemoryCharge::~MemoryCharge() {
  if (held_ > 0) memory_->Release(held_);
}

bool MemoryCharge::TryReserve(uint64_t bytes) { return memory_->TryReserve(*this, bytes); }

void MemoryCharge::Wait(uint64_t bytes, const Clock::time_point& deadline, Resume&& resume) {
  memory_->Wait(*this, bytes, deadline, std::move(resume));
}

void MemoryCharge::Add(uint64_t bytes) {
  // Counted in held_ as well, so that the destructor gives these bytes back too. No limit is
  // checked, so used_ may pass it.
  held_ += bytes;
  memory_->Add(bytes);
}

uint64_t RequestMemory::DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMaxDefaultLimit;
  // A machine with 2 GiB gets 512 MiB; one with 8 GiB would get 2 GiB and is held to 1 GiB. The
  // casts make the product 64 bits wide before it is divided.
  return std::min<uint64_t>(static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4,
                            kMaxDefaultLimit);
}

void RequestMemory::SetLimit(uint64_t limit) {
  limit_.store(limit);
  // A higher limit, or 0, can make waiters fit without any release, so they are tried here.
  Grant();
}

uint64_t RequestMemory::GetLimit() const { return limit_.load(); }

uint64_t RequestMemory::GetUsed() const { return used_.load(); }

bool RequestMemory::TryReserve(MemoryCharge& charge, uint64_t bytes) {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  // The request's whole holding decides, not this step: with 65536 bytes held, 1 more gives 65537,
  // which is past kFreeBytes and must fit the budget. When the total exceeds the limit, the throw
  // leaves both counters unchanged.
  const uint64_t total = charge.held_ + bytes;
  if (limit != 0 && total > limit) {
    charge.over_budget_ = true;
    ThrowFieldLimit(total, limit);
  }
  if (limit == 0 || total <= kFreeBytes) {
    used_.fetch_add(bytes);
  } else if (has_waiters_.load() || !TakeIfFits(bytes, limit)) {
    // Those waiting go first.
    return false;
  }
  charge.held_ = total;
  return true;
}

bool RequestMemory::TakeIfFits(uint64_t bytes, uint64_t limit) {
  uint64_t used = used_.load();
  do {
    // A failed exchange reloads `used`, so the fit is checked again against the latest count
    // before each try.
    if (limit != 0 && used + bytes > limit) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void RequestMemory::Wait(MemoryCharge& charge, uint64_t bytes, const Clock::time_point& deadline,
                         MemoryCharge::Resume&& resume) {
  uint64_t ticket;
  std::deque<Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = next_ticket_++;
    // The queue keeps a plain pointer to the charge, so the charge must stay alive until its wait
    // is granted or expires.
    waiters_.emplace_back(ticket, Waiter{&charge, bytes, std::move(resume)});
    has_waiters_.store(true);
    // Memory may have come back since TryReserve.
    GrantWaiters(granted);
  }
  for (Waiter& waiter : granted) PostResume(std::move(waiter.resume), Success());
  // Requests that hold the budget may themselves wait (for their senders):
  // a wait ends at the request's deadline so that none waits forever.
  auto self = shared_from_this();
  // The timer is set even when the wait was granted just above; Expire then finds no such ticket.
  // The captured `self` keeps the budget alive until the timer has run.
  ThreadPool::Instance()->PostAt(deadline, [self, ticket] { self->Expire(ticket); });
}

void RequestMemory::Add(uint64_t bytes) { used_.fetch_add(bytes); }

void RequestMemory::Release(uint64_t bytes) {
  used_.fetch_sub(bytes);
  // The bytes are subtracted before the flag is read; the other order could miss a waiter that
  // queued in between.
  if (has_waiters_.load()) Grant();
  if (bytes >= kFreeBytes) NoteLargeFree(bytes);
}

void RequestMemory::Grant() {
  std::deque<Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    GrantWaiters(granted);
  }
  for (Waiter& waiter : granted) PostResume(std::move(waiter.resume), Success());
}

void RequestMemory::GrantWaiters(std::deque<Waiter>& granted) {
  const uint64_t limit = limit_.load();
  while (!waiters_.empty()) {
    Waiter& waiter = waiters_.front().second;
    // Stops at the first waiter that does not fit, even if a smaller one behind it would, so a
    // large request is not overtaken forever.
    if (!TakeIfFits(waiter.bytes, limit)) break;
    // Charged before the resume is posted, so the resumed request already finds the bytes in its
    // held_.
    waiter.charge->held_ += waiter.bytes;
    granted.push_back(std::move(waiter));
    waiters_.pop_front();
  }
  has_waiters_.store(!waiters_.empty());
}

void RequestMemory::Expire(uint64_t ticket) {
  MemoryCharge::Resume resume;
  std::deque<Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(waiters_.begin(), waiters_.end(),
                              [ticket](const auto& entry) { return entry.first == ticket; });
    // The ticket is gone when the wait was granted first, so a resume is called for one outcome
    // only.
    if (found == waiters_.end()) return;
    resume = std::move(found->second.resume);
    // With a limit of 100 and 90 used, a front waiter for 20 blocks one for 5; once it is erased,
    // the 5 fit. GrantWaiters also clears has_waiters_ when the queue is now empty, without which
    // later large reservations would keep failing.
    waiters_.erase(found);
    // Those behind it may fit.
    GrantWaiters(granted);
  }
  for (Waiter& waiter : granted) PostResume(std::move(waiter.resume), Success());
  PostResume(std::move(resume), VARDENT_ERROR(0x980192, kSourceFile, 140, "Expire",
                                              "Waited too long for request memory."));
}

}  // namespace Vardent
