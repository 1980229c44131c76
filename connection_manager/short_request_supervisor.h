// One endpoint's short requests: at most one supervised connection, opened on
// demand, carrying every request pipelined and matched by invoke id, kept for
// the keep-connection time after the last answer and reopened after a failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_dispatcher.h"
#include "network/end_point.h"

namespace Vardent {

// The supervisor's state is itself a dispatcher: Disconnected, Connecting,
// Idle, ShortRequestDispatcher (connected and busy) or Shutdown. Calls into a
// state and state changes happen under mutex_; network continuations get in
// through RunIfCurrent, and do nothing once their state has been replaced.
//
// A connect that throws (the manager stopping) fails the queued requests
// with that error and leaves the supervisor disconnected: nothing is stranded
// and nothing is thrown to the submitter.
class ShortRequestSupervisor : public Dispatcher {
 public:
  enum class State { kDisconnected, kConnecting, kIdle, kConnected, kShutdown };

  // Made with make_shared; starts disconnected.
  static std::shared_ptr<ShortRequestSupervisor> Create(const Network::EndPoint& end_point,
                                                        ConnectorInterface* connector);

  using Dispatcher::ExecuteRequest;
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                      RequestCompletion&& completion) override;
  void Shutdown(const Error& reason) override;

  State GetState();
  // Disconnected, with nothing queued, since `before` or earlier: nothing
  // of it is in use, and a new supervisor would serve the endpoint as well.
  bool UnusedSince(Clock::time_point before);

  // Use Create.
  ShortRequestSupervisor(const Network::EndPoint& end_point, ConnectorInterface* connector)
      : end_point_(end_point), connector_(connector) {}

 private:
  template <class S, class Base>
  class StateBase;
  class DisconnectedState;
  class ConnectingState;
  class IdleState;
  class ShortRequestDispatcher;
  class ShutdownState;

  // Under mutex_.
  void Enter(std::shared_ptr<Dispatcher> state) { current_ = std::move(state); }
  void EnterConnecting(std::unique_ptr<RequestPipeline> pipeline);
  void EnterIdle(std::shared_ptr<Network::AsyncStream> stream);
  // `post`: the first write starts in a pool task, as the caller may hold
  // locks of its own.
  void EnterConnected(std::shared_ptr<Network::AsyncStream> stream,
                      std::unique_ptr<RequestPipeline> pipeline, bool post);

  std::mutex mutex_;
  std::shared_ptr<Dispatcher> current_;  // guarded by mutex_
  const Network::EndPoint end_point_;
  ConnectorInterface* const connector_;
};

}  // namespace Vardent
