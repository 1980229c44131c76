// The outgoing half of the connection manager: job guards of requests and sockets, the running
// manager, connects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "common/job.h"
#include "common/mutex.h"
#include "connection_manager/request.h"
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

class Dispatcher;
class LongRequest;
class ShortRequestSupervisor;

// Takes requests for other servers; each completion runs exactly once.
class ClientConnectionManagerInterface {
 public:
  virtual void ExecuteClientRequest(const Network::EndPoint& end_point,
                                    std::shared_ptr<BasicRequest>&& request,
                                    RequestCompletion&& completion) = 0;
  virtual void ExecuteClientRequest(const Network::EndPoint& end_point,
                                    std::shared_ptr<LongRequest> request,
                                    RequestCompletion&& completion) = 0;
  virtual ~ClientConnectionManagerInterface() = default;
};

// How long an idle outgoing connection is kept, and how long an accepted one
// may wait for its next request id. Set while configuring.
void SetKeepConnectionTime(std::chrono::nanoseconds time);
std::chrono::nanoseconds GetKeepConnectionTime();

// While one lives on a thread, that thread holds no lock that the first
// write of a request it hands to a supervisor could wait for: the requests
// it hands over are written by this thread when the outermost scope ends,
// those for one connection in one write, instead of in a pool task.
// Scopes nest.
// Where this scope sits among the others: docs/request_path.md.
class LockFreeSender {
 public:
  LockFreeSender();
  ~LockFreeSender();
  LockFreeSender(const LockFreeSender&) = delete;
  LockFreeSender& operator=(const LockFreeSender&) = delete;

  static bool Active();
  // Runs `send` on this thread when the outermost scope ends, after the
  // sends deferred before it. Only while Active().
  static void SendAtEnd(std::function<void()> send);

 private:
  const bool outer_;
};

// Which of an end point's two connections a short request goes on.
//   kMain:    every request but the few below.
//   kControl: small requests that the peer answers at once and whose delay
//             would be taken for the sender's absence (the state exchange
//             between the servers of a group). A peer reads a connection no
//             further while the requests it is handling on it hold every
//             slot or expect more answer bytes than it keeps unwritten, as
//             a slave writing a snapshot does with its master's replays:
//             on a connection of their own these never wait behind those.
enum class Lane : uint8_t { kMain, kControl };

// Every request and every socket it starts carries a guard of one of its two
// trackers, so that Stop can wait for them. While no manager runs (before
// RegisterInstance and after Stop), no guard for new work is handed out.
//
// Requests go to one supervisor per endpoint and kind (short, stream, long),
// short ones per lane too, made on first use; endpoints with the same
// address and port share one.
// A short one left without connection and requests for the keep-connection
// time is forgotten, so that addresses used once (registrations from
// anywhere) do not hold memory for ever.
class ClientConnectionManagerImpl : public ClientConnectionManagerInterface,
                                    public ConnectorInterface {
 public:
  ClientConnectionManagerImpl() = default;
  ~ClientConnectionManagerImpl() override;

  // Callable from any thread. A refusal (no manager running) reaches the
  // completion, posted, never the caller. An empty completion is replaced by
  // DefaultCompletion.
  void ExecuteClientRequest(const Network::EndPoint& end_point,
                            std::shared_ptr<BasicRequest>&& request,
                            RequestCompletion&& completion) override {
    ExecuteClientRequest(end_point, std::move(request), std::move(completion), Lane::kMain);
  }
  // The same on `lane`'s connection (a stream request ignores it).
  void ExecuteClientRequest(const Network::EndPoint& end_point,
                            std::shared_ptr<BasicRequest>&& request, RequestCompletion&& completion,
                            Lane lane);
  // No default completion.
  void ExecuteClientRequest(const Network::EndPoint& end_point,
                            std::shared_ptr<LongRequest> request,
                            RequestCompletion&& completion) override;

  // A socket of CreateSocket, connecting; the callback also gets it when the
  // connect failed. Throws 0x980009 "Connection manager stopped." while no
  // manager runs.
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& end_point,
                                                const ConnectCallback& callback) override;
  // An unconnected socket holding a socket guard; throws as Connect does.
  virtual std::shared_ptr<Network::TcpSocket> CreateSocket();
  // The address Connect binds a socket to `end_point` to; empty leaves it
  // to the system, as here.
  virtual Network::EndPoint SourceFor(const Network::EndPoint& end_point) const;

  // The completion of a request that came without one: prints a failure
  // other than 0x980009 to the error console.
  virtual void DefaultCompletion(const Error& error) const;

  // A guard of `tracker`; throws 0x980009 "Connection manager stopped."
  // while no manager runs.
  std::shared_ptr<FinalizedJobGuard> GetJobGuard(JobTracker& tracker);

  // Makes this the running manager unless one is already.
  void RegisterInstance();
  // Withdraws this manager from running, waits until every request it handed
  // a guard to has been destroyed, shuts every supervisor down, then waits
  // until every socket it made has been destroyed.
  void Stop();

  // The connections, open or not, that short requests go on: an end point
  // (peer, storage server) and lane each, those forgotten unused excepted.
  uint64_t CountEndpoints();

  // The running manager, or null.
  static ClientConnectionManagerImpl* GetRunning() {
    return running_.load(std::memory_order_acquire);
  }

 protected:
  JobTracker request_guards_;
  JobTracker socket_guards_;

 private:
  using Supervisors = std::map<Network::EndPoint, std::shared_ptr<Dispatcher>>;
  using ShortSupervisors =
      std::map<std::pair<Network::EndPoint, Lane>, std::shared_ptr<ShortRequestSupervisor>>;

  // The pending sweep of the short supervisors. Detached (manager null)
  // by Stop and the destructor, which wait for a sweep that runs: the
  // sweep holds the mutex while it works on the manager. Taken before
  // short_mutex_, never under it.
  struct Sweep {
    explicit Sweep(ClientConnectionManagerImpl* manager) : manager(manager) {}
    Mutex mutex;
    ClientConnectionManagerImpl* manager;  // guarded by mutex
  };

  // Shuts every supervisor of `supervisors` down and forgets them.
  template <class Map>
  static void CloseDispatchers(Mutex& mutex, Map& supervisors);

  // Under short_mutex_: a sweep after the keep-connection time, unless one
  // is pending.
  void ArmSweep();
  // Forgets the short supervisors unused for the keep-connection time;
  // arms the next sweep while any is left.
  void SweepShortSupervisors(const std::shared_ptr<Sweep>& sweep);
  // No sweep runs on this manager once it returns.
  void DetachSweep();

  // Each map is guarded by the mutex before it; held while a supervisor
  // takes a request, and while the sweep erases short ones. Only the map
  // holds a supervisor for good (its states hold it weakly), so one erased
  // takes no request any more.
  Mutex short_mutex_;
  ShortSupervisors short_supervisors_;
  std::shared_ptr<Sweep> sweep_;  // guarded by short_mutex_; null while none is pending
  Mutex stream_mutex_;
  Supervisors stream_supervisors_;
  Mutex long_mutex_;
  Supervisors long_supervisors_;

  inline static std::atomic<ClientConnectionManagerImpl*> running_{nullptr};
};

}  // namespace Vardent
