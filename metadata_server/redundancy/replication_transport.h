// Connects replication to the client transport: replays to slaves, a
// slave's inquiries for missing transactions and its snapshot downloads.
#pragma once

#include <memory>
#include <string>

#include "connection_manager/dispatcher.h"
#include "network/end_point.h"

namespace Vardent {

// The end point of a server's address text, resolved once and kept: a
// replay per change must not ask the resolver each time. An address that
// does not resolve is not kept. Thread-safe.
Network::EndPoint PeerEndPoint(const std::string& host);
// Drops the kept end points, so that the next use resolves again: the
// peers changed.
void ForgetPeerEndPoints();

// Runs `request` towards the peer `host` after every request handed here
// for that host before it. The connection work happens at the end of the
// caller's DeferredCalls scope (or at the end of its thread's pass of
// requests, when that holds more requests already read) or in a pool task,
// so the caller may hold the transaction queue's mutex. Any number of hosts.
void SendToPeer(const std::string& host, std::shared_ptr<BasicRequest> request,
                RequestCompletion completion);

// Sets the seams of Transaction and TransactionQueue to requests through
// the running connection manager; `own_address` is what a master is told
// to send this server's missing transactions to.
void ConnectReplicationTransport(const std::string& own_address);

}  // namespace Vardent
