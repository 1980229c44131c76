// The listening TCP socket that hands out accepted connections one at a time.
#pragma once

#include <memory>

#include "common/job.h"
#include "common/mutex.h"
#include "network/async_stream.h"
#include "network/end_point.h"

namespace Vardent::Network {

// The listening descriptor and its system calls; owns the descriptor from
// construction to destruction.
class ListenerImpl {
 public:
  // Throws 0x9800DD.
  explicit ListenerImpl(int family);
  // Closes the descriptor; a failure is printed.
  ~ListenerImpl();
  ListenerImpl(const ListenerImpl&) = delete;
  ListenerImpl& operator=(const ListenerImpl&) = delete;

  // SO_REUSEADDR, non-blocking, bind, listen with a backlog of kBacklog;
  // throws 0x9800E3, 0x9800DA, 0x9800DC or 0x9800DB for the failed step.
  void Listen(const EndPoint& end_point);
  int GetHandle() const { return descriptor_; }

  static constexpr int kBacklog = 128;

 private:
  const int descriptor_;
};

// Made with std::make_shared. Every StartAcception performs one accept and
// reports it, success or failure, to its callback, once, on a pool thread;
// the caller starts the next accept from that callback (a second one while
// one is pending fails with 0x9800FA).
//
// Each accept is into a new socket counted in the "TCP_Inbound" statistic
// from before the attempt until the socket is released.
//
// The pending accept holds the descriptor's owner, so that Stop never closes
// a descriptor on which an attempt may still run: the number could be reused
// by a stranger's socket before the engine let go of the old entry.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens a new listening socket for the end point's family, replacing the
  // previous one; then binds and listens. When the socket cannot be made the
  // previous one stays; when a later step fails the new socket stays
  // installed, not listening. Errors propagate.
  void Listen(const EndPoint& end_point);
  // The accepted socket keeps `guard` for its whole life. Without a
  // listening socket the callback gets an empty stream and 0x9801FE.
  // Errors of making the socket (memory) propagate.
  void StartAcception(const ConnectCallback& callback, std::shared_ptr<FinalizedJobGuard>&& guard);
  // A pending accept ends with 0x980009 "Stop listen." and its socket
  // without descriptor; the listening socket closes once the engine has let
  // go of the accept. Does nothing without a listening socket.
  void Stop();

  // The listening descriptor, -1 without one.
  int GetHandle();

 private:
  std::shared_ptr<ListenerImpl> impl_;  // guarded by mutex_
  Mutex mutex_;                         // held by every operation from start to end
};

}  // namespace Vardent::Network
