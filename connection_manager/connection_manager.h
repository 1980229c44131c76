// The server half of the connection manager: listeners, accepted connections and their request ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/locked.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/request.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/response_dispatcher.h"
#include "logging_lib/logging_class.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/listener.h"
#include "statistics/flow.h"

namespace Vardent {

// Makes and runs the request of one type id read from a connection.
using AcceptorFunction = std::function<void(const std::shared_ptr<Network::AsyncStream>& stream,
                                            const std::weak_ptr<Dispatcher>& dispatcher)>;

// Listens on the configured end points, one accept at a time per listener,
// and reads each accepted connection's request ids, handing each request to
// the acceptor registered for its id. Its derived module fills the
// configuration before Start and may wrap connections (TLS) by overriding
// OnIncomingConnection and Connect.
//
// Stop closes the listeners, shuts every known connection down and waits
// until every request and socket the manager started is gone.
class ConnectionManagerImpl : public ClientConnectionManagerImpl,
                              public AcceptorInterface,
                              public LoggingLib::LoggingClass {
 public:
  // Limit of short requests executed at once per connection until
  // configured.
  static constexpr uint64_t kDefaultMaxParallelRequests = 1000;
  // How long an accept waits after the listener ran out of descriptors,
  // memory or buffers.
  static constexpr std::chrono::seconds kAcceptRetryDelay{1};
  static constexpr uint64_t kDefaultMaxUnsentAnswerBytes = 4ull << 20;
  // Descriptors kept from accepted connections: enough for the journal,
  // snapshots, log files and the outgoing connections (one per end point
  // that requests go to, or as many as are open when more), never fewer
  // than kMinDescriptorReserve, and never more than half the open-files
  // limit. The outgoing connections open are counted in it: an accepted
  // connection is refused when fewer descriptors than the rest of the
  // reserve are left above it. Outgoing connections themselves keep off
  // the files' part: beyond half the limit less that part, or on one of
  // the top kFileDescriptorReserve descriptors, a connect fails as if none
  // were left (0x9800DD, EMFILE).
  static constexpr uint64_t kMinDescriptorReserve = 64;
  static constexpr uint64_t kFileDescriptorReserve = 32;
  // An episode of refusals ends at the first connection accepted after this
  // long without one: descriptors that the server frees now and then let a
  // connection in during a flood.
  static constexpr std::chrono::seconds kRefusalEpisodeQuiet{1};

  ConnectionManagerImpl();
  ~ConnectionManagerImpl() override;

  // A socket counted in "TCP_Outbound" and in the reserve, holding a socket
  // guard, whose connect keeps off the files' descriptors. Throws 0x9800DD
  // when the outgoing connections have their whole share.
  std::shared_ptr<Network::TcpSocket> CreateSocket() override;
  // Logs the outcome of a request that came without a completion.
  void DefaultCompletion(const Error& error) const override;

  // Called by the acceptors: runs `request` on the connection's dispatcher,
  // made here when none is alive, holding a request guard until it is
  // destroyed. While the manager is not running the completion gets
  // 0x980009 "Connection manager stopped.". An empty completion logs.
  void ExecuteServerRequest(const std::shared_ptr<Network::AsyncStream>& stream,
                            const std::weak_ptr<Dispatcher>& dispatcher,
                            std::shared_ptr<BasicRequest>&& request,
                            RequestCompletion&& completion);

  // An accepted connection and the accept's outcome: failures are logged
  // (but the cancel of a stop), a connection starts being read.
  virtual void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                    const Error& error);
  // Reads 8 bytes of request id with the keep-connection time as deadline;
  // taken from the read-ahead buffer at once when they are there. Once Stop
  // has begun, shuts the stream down instead.
  void StartReading(const std::shared_ptr<Network::AsyncStream>& stream,
                    const std::weak_ptr<Dispatcher>& dispatcher) override;

  // The first acceptor registered for an id stays.
  void AddAcceptor(uint64_t id, AcceptorFunction acceptor);

  // Taken by each connection's dispatcher when it is made; all bits set is
  // no limit. Written on reload while pool threads read it.
  void SetMaxParallelRequests(uint64_t limit) {
    max_parallel_requests_.store(limit, std::memory_order_relaxed);
  }
  uint64_t GetMaxParallelRequests() const {
    return max_parallel_requests_.load(std::memory_order_relaxed);
  }

  // Bytes of one connection's unwritten answers above which its next
  // request waits to be read (0: no bound); taken by each dispatcher when
  // it is made.
  void SetMaxUnsentAnswerBytes(uint64_t bytes) {
    max_unsent_answer_bytes_.store(bytes, std::memory_order_relaxed);
  }
  // At this many unanswered requests on one connection its next request
  // may wait, for a slot or for the answer bytes expected of them before
  // one was measured, until one of them is answered; below it the next is
  // read and run. A handler that keeps requests until a later one arrives
  // keeps fewer, or that one may never come.
  uint64_t GetUnansweredRequestLimit() const;
  // The memory of requests being read or handled, over all connections
  // (0: no limit).
  void SetRequestMemoryLimit(uint64_t bytes) { request_memory_->SetLimit(bytes); }
  const std::shared_ptr<RequestMemory>& GetRequestMemory() const { return request_memory_; }

  // The configured end points, in order; fixed once configured.
  const std::vector<Network::EndPoint>& GetListenInterfaces() const { return listen_interfaces_; }

  // The peers that know this server by the address it listens on:
  // connections to them start from the first listen end point, when that is
  // one address and not every one. Others (storage servers, on networks of
  // their own) leave the source to the system.
  void SetSourceBoundPeers(std::set<Network::EndPoint> peers);
  Network::EndPoint SourceFor(const Network::EndPoint& end_point) const override;

  // Listen, then StartAccepting.
  void Start();
  // Publishes the running manager, then listens on every end point; a
  // failure to listen is thrown. Connections wait in the listen backlog
  // until StartAccepting, so a server can bind its address before it can
  // answer and take requests only once every handler is registered.
  void Listen();
  // Once, after Listen: one accept at a time per listener from now on.
  void StartAccepting();
  void Stop();

 protected:
  // Lets Stop shut `stream` down with the others; shuts it down at once when
  // Stop has already passed.
  // False when it did so.
  bool TrackConnection(const std::shared_ptr<Network::AsyncStream>& stream);

  // Written while configuring, before Start.
  std::vector<Network::EndPoint> listen_interfaces_;
  // Guards source_bound_peers_.
  mutable Mutex peers_mutex_;
  std::set<Network::EndPoint> source_bound_peers_;
  std::chrono::nanoseconds keep_connection_time_{0};

 private:
  using ListenerHolder = Locked<std::shared_ptr<Network::Listener>, Spin>;

  void AcceptNext(const std::shared_ptr<ListenerHolder>& holder);
  void OnAccepted(const std::shared_ptr<ListenerHolder>& holder,
                  const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
  struct IdRead;
  // Waits for more bytes of a request id; a time-out keeps those received.
  void ReadId(const std::shared_ptr<IdRead>& read);
  // After a read is started: a read started once Stop has shut the
  // connections down would wait for its deadline, so the connection is shut
  // again, which ends the read. Checked after the start, so that either
  // Stop's shutdown or this one comes after the read.
  void ShutIfStopped(Network::AsyncStream& stream);
  void OnIdBytes(const std::shared_ptr<IdRead>& read, const Error& error);
  // Whether an accepted connection took one of the reserved descriptors;
  // refusals are logged once per episode.
  bool TakesReservedDescriptor(const std::shared_ptr<Network::AsyncStream>& stream);
  // The descriptors below the open-files limit `limit` kept from accepted
  // connections, the outgoing ones open included.
  uint64_t DescriptorReserve(uint64_t limit);
  void OnIncomingRequest(uint64_t id, const std::shared_ptr<Network::AsyncStream>& stream,
                         const std::weak_ptr<Dispatcher>& dispatcher, const Error& error);

  Mutex acceptors_mutex_;
  std::map<uint64_t, AcceptorFunction> acceptors_;  // guarded by acceptors_mutex_

  // Filled by Start; each holder is emptied by Stop.
  std::vector<std::shared_ptr<ListenerHolder>> listeners_;

  Mutex connections_mutex_;
  // Guarded by connections_mutex_: the connections read or handshaking and
  // the connections tracked since the last sweep of expired entries.
  std::set<std::weak_ptr<Network::AsyncStream>, std::owner_less<>> connections_;
  uint64_t reads_since_sweep_ = 0;
  // Whether Stop has shut the connections down; written under
  // connections_mutex_, read without it by the reads of tracked connections.
  std::atomic<bool> stopped_{false};
  std::shared_ptr<StatisticLib::Flow> incoming_connections_;

  std::atomic<uint64_t> max_parallel_requests_{kDefaultMaxParallelRequests};
  std::atomic<uint64_t> max_unsent_answer_bytes_{kDefaultMaxUnsentAnswerBytes};
  const std::shared_ptr<RequestMemory> request_memory_;

  // The soft open-files limit, read at Start; 0 for none. Atomic: a
  // connect may run while Start reads it.
  std::atomic<uint64_t> descriptor_limit_{0};
  // Sockets of CreateSocket alive, connected or not.
  std::atomic<uint64_t> outgoing_sockets_{0};
  Mutex refusals_mutex_;
  // Guarded by refusals_mutex_: refusals of this episode, and the last one.
  uint64_t refused_connections_ = 0;
  Clock::time_point last_refusal_;
};

}  // namespace Vardent
