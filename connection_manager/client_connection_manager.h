// The outgoing half of the connection manager: job guards of requests and sockets, the running
// manager, connects.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/job.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/tcp_socket.h"

namespace Vardent {

// Opens connections for the outgoing side.
class ConnectorInterface {
 public:
  virtual ~ConnectorInterface() = default;
  // The stream being connected; the callback gets it and the outcome, once,
  // on a pool thread.
  virtual std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& end_point,
                                                        const ConnectCallback& callback) = 0;
};

// How long an idle outgoing connection is kept, and how long an accepted one
// may wait for its next request id. Set while configuring.
void SetKeepConnectionTime(std::chrono::nanoseconds time);
std::chrono::nanoseconds GetKeepConnectionTime();

// Every request and every socket it starts carries a guard of one of its two
// trackers, so that Stop can wait for them. While no manager runs (before
// RegisterInstance and after Stop), no guard for new work is handed out.
class ClientConnectionManagerImpl : public ConnectorInterface {
 public:
  ClientConnectionManagerImpl() = default;
  ~ClientConnectionManagerImpl() override;

  // A socket of CreateSocket, connecting; the callback also gets it when the
  // connect failed. Throws 0x980009 "Connection manager stopped." while no
  // manager runs.
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& end_point,
                                                const ConnectCallback& callback) override;
  // An unconnected socket holding a socket guard; throws as Connect does.
  virtual std::shared_ptr<Network::TcpSocket> CreateSocket();

  // The completion of a request that came without one: prints a failure
  // other than 0x980009 to the error console.
  virtual void DefaultCompletion(const Error& error) const;

  // A guard of `tracker`; throws 0x980009 "Connection manager stopped."
  // while no manager runs.
  std::shared_ptr<FinalizedJobGuard> GetJobGuard(JobTracker& tracker);

  // Makes this the running manager unless one is already.
  void RegisterInstance();
  // Withdraws this manager from running, then waits until every request and
  // then every socket it handed a guard to has been destroyed.
  void Stop();

  // The running manager, or null.
  static ClientConnectionManagerImpl* GetRunning() {
    return running_.load(std::memory_order_acquire);
  }

 protected:
  JobTracker request_guards_;
  JobTracker socket_guards_;

 private:
  inline static std::atomic<ClientConnectionManagerImpl*> running_{nullptr};
};

}  // namespace Vardent
