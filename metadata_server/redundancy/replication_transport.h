// Connects replication to the client transport: replays to slaves, a
// slave's inquiries for missing transactions and its snapshot downloads.
#pragma once

#include <string>

namespace Vardent {

// Sets the seams of Transaction and TransactionQueue to requests through
// the running connection manager; `own_address` is what a master is told
// to send this server's missing transactions to.
void ConnectReplicationTransport(const std::string& own_address);

}  // namespace Vardent
