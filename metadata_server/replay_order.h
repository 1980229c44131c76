// Keeps the replays of one connection in the order they were read: their
// handlers run on several pool workers, and a replay that overtook the one
// before it would reach the queue early and be held or refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "network/async_stream.h"

namespace Vardent {

// A ticket is taken where the connection's requests are read, one after
// another; each ticket is then used once (Run) or dropped. The pushes of
// one connection run one at a time, in ticket order: the first ready one
// runs on its own thread, and the thread that runs a push also runs the
// ones that became ready behind it meanwhile. A dropped ticket (a request
// whose fields never arrived) lets the ones behind it go on.
class ReplayOrder : public std::enable_shared_from_this<ReplayOrder> {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<ReplayOrder> order, uint64_t number)
        : order_(std::move(order)), number_(number) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Unused: the turn passes, on a pool thread.
    ~Ticket();

    // Runs `push` in the ticket's turn: here and now when it is due, else
    // on the thread that runs the one before it. Once only.
    void Run(std::function<void()> push);
    // Gives the turn up at once.
    void Skip() { Run(nullptr); }

   private:
    std::shared_ptr<ReplayOrder> order_;  // null once used
    const uint64_t number_;
  };

  // A ticket of the order of `stream`'s connection, made on first use and
  // kept while tickets of it live. Call in the order the requests are read.
  static std::shared_ptr<Ticket> Take(const std::shared_ptr<Network::AsyncStream>& stream);

 private:
  void Arrive(uint64_t number, std::function<void()> push);

  std::mutex mutex_;
  uint64_t taken_ = 0;    // guarded by mutex_: tickets handed out
  uint64_t due_ = 0;      // guarded by mutex_: the ticket whose turn it is
  bool running_ = false;  // guarded by mutex_: a thread runs the pushes
  // Guarded by mutex_: pushes that arrived before their turn (empty for a
  // skipped turn).
  std::map<uint64_t, std::function<void()>> ready_;
};

}  // namespace Vardent
