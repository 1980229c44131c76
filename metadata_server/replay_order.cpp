// The per-connection order of replays.
#include "metadata_server/replay_order.h"

#include <utility>
#include <vector>

#include "common/deferred_calls.h"
#include "common/execute_safely.h"
#include "common/thread_pool.h"

namespace Vardent {

namespace {

// The orders of the connections that replays came on. An order lives as
// long as its tickets; an entry of a gone connection or order is swept
// once the map has doubled since the last sweep.
struct Orders {
  std::mutex mutex;
  // Guarded by mutex.
  std::map<std::weak_ptr<Network::AsyncStream>, std::weak_ptr<ReplayOrder>, std::owner_less<>>
      by_stream;
  size_t sweep_at = 16;  // guarded by mutex
};

Orders& GetOrders() {
  static Orders* const orders = new Orders;  // outlives pool threads
  return *orders;
}

}  // namespace

std::shared_ptr<ReplayOrder::Ticket> ReplayOrder::Take(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  Orders& orders = GetOrders();
  std::shared_ptr<ReplayOrder> order;
  {
    std::lock_guard lock(orders.mutex);
    std::weak_ptr<ReplayOrder>& entry = orders.by_stream[stream];
    order = entry.lock();
    if (order == nullptr) {
      order = std::make_shared<ReplayOrder>();
      entry = order;
      if (orders.by_stream.size() >= orders.sweep_at) {
        std::erase_if(orders.by_stream, [](const auto& item) {
          return item.first.expired() || item.second.expired();
        });
        orders.sweep_at = 2 * orders.by_stream.size() + 16;
      }
    }
  }
  uint64_t number;
  {
    std::lock_guard lock(order->mutex_);
    number = order->taken_++;
  }
  return std::make_shared<Ticket>(std::move(order), number);
}

ReplayOrder::Ticket::~Ticket() {
  if (order_ == nullptr) return;
  // Dropped where its request went, possibly under a lock: the pushes
  // behind it run elsewhere.
  std::shared_ptr<ReplayOrder> order = std::move(order_);
  const uint64_t number = number_;
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post([order, number] { order->Arrive(number, nullptr); });
  } else {
    order->Arrive(number, nullptr);
  }
}

void ReplayOrder::Ticket::Run(std::function<void()> push) {
  if (order_ == nullptr) return;
  std::shared_ptr<ReplayOrder> order = std::move(order_);
  order->Arrive(number_, std::move(push));
}

void ReplayOrder::Arrive(uint64_t number, std::function<void()> push) {
  // Declared before the lock, so its calls run once the lock is let go: a
  // push into an idle journal is written by this thread then (after the
  // requests its pass has read already, which join the same flush),
  // instead of waking a journal thread for it.
  DeferredCalls after_unlock;
  std::unique_lock lock(mutex_);
  ready_.emplace(number, std::move(push));
  if (running_) return;
  running_ = true;
  for (auto next = ready_.find(due_); next != ready_.end(); next = ready_.find(due_)) {
    std::function<void()> due = std::move(next->second);
    ready_.erase(next);
    ++due_;
    if (!due) continue;
    lock.unlock();
    ExecuteSafely(due);
    lock.lock();
  }
  running_ = false;
}

}  // namespace Vardent
