// The connection manager module: transport settings, and TLS around accepted and connected sockets.
#pragma once

#include <memory>

#include "common/module.h"
#include "connection_manager/connection_manager.h"
#include "statistics/flow.h"

namespace Vardent::Ssl {

// Reads, as direct children of the service section:
//
//   <ListenInterface>127.0.0.1:4000</ListenInterface>   first word; port not 0
//   <KeepConnectionTime><Seconds>30</Seconds></KeepConnectionTime>  >= 100 ms
//   <RequestTimeout><Seconds>30</Seconds></RequestTimeout>          <= 30 min
//   <DisableIncomingTCPNoDelay/>      by presence
//   <DisableOutgoingTCPNoDelay/>      by presence
//   <MaxParallelRequests>1000</MaxParallelRequests>  0: no limit; re-read on SIGHUP
//   <MaxUnsentAnswerBytes>4194304</MaxUnsentAnswerBytes>  0: no bound; re-read on SIGHUP
//   <RequestMemoryLimit>1073741824</RequestMemoryLimit>  0: no limit; re-read on SIGHUP
//
// Nothing is published before the three required keys have passed their
// checks. With the certificates manager's TLS on, an accepted connection is
// handed on after the server handshake and a connect's callback runs after
// the client handshake, each with the TLS stream and the handshake's
// outcome; the current context applies to new connections only.
class UniversalConnectionManager : public ConnectionManagerImpl,
                                   public Module<UniversalConnectionManager> {
 public:
  UniversalConnectionManager();
  ~UniversalConnectionManager() override;

  // Throws "No such tag name: %1%." for a missing required key, 0x9801FF
  // for a refused duration, 0x980094 "Listening on random port".
  void LoadConfiguration(const Xml::Section& section) override;
  void UpdateConfiguration(const Xml::Section& section) override;

  // Listens, but accepts nothing before OnChainStarted: a request read
  // earlier would find no handler of the modules that start later.
  void Start();
  void OnChainStarted() { StartAccepting(); }
  void Stop() { ConnectionManagerImpl::Stop(); }

  // Serves X's request type id: each request is made by X's server-side
  // constructor around a copy of `callback`, which runs on the thread that
  // read the fields; its return answers success with the response fields,
  // an Error it throws answers with that code alone.
  template <class X>
  void AddSimpleAcceptor(const typename X::ServerCallback& callback) {
    AddAcceptor(X::kType, [this, callback](const std::shared_ptr<Network::AsyncStream>& stream,
                                           const std::weak_ptr<Dispatcher>& dispatcher) {
      ExecuteServerRequest(stream, dispatcher, std::make_shared<X>(callback), RequestCompletion());
    });
  }

  void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) override;
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& end_point,
                                                const ConnectCallback& callback) override;

 private:
  void OnConnected(const ConnectCallback& callback,
                   const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  std::shared_ptr<StatisticLib::Flow> incoming_flow_;  // "TLS_Incoming"
  std::shared_ptr<StatisticLib::Flow> outgoing_flow_;  // "TLS_Outgoing"
};

}  // namespace Vardent::Ssl
