// Unbounded queue through which many threads hand values to one thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace Vardent {

// Many producers push from any thread at once; exactly one consumer takes the
// values out, in the order of the producers' exchanges on the tail, so each
// producer's values leave in the order it pushed them. Producers never wait:
// a push costs one allocation, one exchange and one addition. The consumer
// may spin for the few instructions between a producer's exchange and its
// link. Values still queued at destruction are destroyed unprocessed.
//
// Only one thread at a time may call IsEmpty, Front and PopFront.
template <class T>
class FunnelQueue {
 public:
  FunnelQueue() = default;
  FunnelQueue(const FunnelQueue&) = delete;
  FunnelQueue& operator=(const FunnelQueue&) = delete;
  ~FunnelQueue() {
    while (PopFront()) {
    }
  }

  // Appends the value; true when the queue was empty and this entry became
  // the head.
  bool Push(T&& value) {
    auto* entry = new FunnelQueueEntry(std::move(value));
    FunnelQueueEntry* predecessor = tail_.exchange(entry, std::memory_order_seq_cst);
    count_.fetch_add(1, std::memory_order_relaxed);
    // Until this store the consumer cannot reach the entry; PopFront sees the
    // tail moved past its head and waits for the link. The release publishes
    // the value to the consumer's acquire; no further fence is needed.
    if (predecessor != nullptr) {
      predecessor->next.store(entry, std::memory_order_release);
    } else {
      head_.store(entry, std::memory_order_release);
    }
    return predecessor == nullptr;
  }

  bool IsEmpty() const { return head_.load(std::memory_order_acquire) == nullptr; }

  // The head's value; the consumer may move it out before PopFront. The queue
  // must not be empty.
  T& Front() { return head_.load(std::memory_order_acquire)->value; }

  // Unlinks and destroys the head entry. False when the queue was empty or the
  // removed entry was the newest one; true when another already followed it.
  bool PopFront() {
    FunnelQueueEntry* head = head_.load(std::memory_order_acquire);
    if (head == nullptr) return false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    bool more = false;
    FunnelQueueEntry* expected = head;
    if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
      // A producer that found the queue empty after the tail was cleared may
      // already have stored its own entry as head; its store must stand.
      expected = head;
      head_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    } else {
      // A producer holds the place behind the head but may not have linked it.
      FunnelQueueEntry* next;
      while ((next = head->next.load(std::memory_order_acquire)) == nullptr) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      head_.store(next, std::memory_order_release);
      more = true;
    }
    delete head;
    return more;
  }

  // Pushed and not yet popped; raised after a producer's exchange and lowered
  // at the start of a pop, so only approximate while operations run.
  unsigned long GetCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  class FunnelQueueEntry {
   public:
    explicit FunnelQueueEntry(T&& v) : value(std::move(v)) {}

    T value;
    // Null until the next producer links its entry behind this one.
    std::atomic<FunnelQueueEntry*> next{nullptr};
  };

  // Oldest entry, null when empty. Written by the consumer, and by a producer
  // only when its entry is the first of an empty queue.
  std::atomic<FunnelQueueEntry*> head_{nullptr};
  // Newest entry, null when empty; every producer exchanges it.
  std::atomic<FunnelQueueEntry*> tail_{nullptr};
  std::atomic<uint64_t> count_{0};
};

}  // namespace Vardent
