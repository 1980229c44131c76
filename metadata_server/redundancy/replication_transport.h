// Replication over the client transport: replays to slaves and a slave's
// inquiries for missing transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection_manager/dispatcher.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"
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

// What a master is told to send this server's missing transactions to:
// the own address, known once the redundancy module started with peers.
void SetInquiryAddress(const std::string& own_address);

// A master's answer to an inquiry: the digest its journal starts from and
// that journal's first index.
using InquiryAnswered = std::function<void(const SnapshotDigest& digest, uint64_t first)>;
// Asks the master at `host` for the transactions [from, to); `answered`
// gets its answer, `completion` the request's result. Without a running
// connection manager `completion` gets 0x980009, posted.
void InquireOfPeer(const std::string& host, uint64_t from, uint64_t to, InquiryAnswered answered,
                   RequestCompletion completion);

}  // namespace Vardent
