// The servers monitor's stand-in entry points.
#include "metadata_server/servers_monitor.h"

#include <utility>

#include "metadata_server/database.h"

namespace Vardent {

int64_t ServersMonitor::BalanceData() {
  balanced_.fetch_add(1);
  return balance_delay_.load();
}

void ServersMonitor::RemoveAllServers() {
  Database* const database = Database::Instance();
  for (auto const& server : servers_) {
    // Must come before the clear below, which destroys the servers: the database is handed a
    // pointer that has to be valid still.
    if (database != nullptr) database->ForgetServerGarbage(server.get());
  }
  servers_.clear();
}

void ServersMonitor::ApplyAllChunks() {}

uint32_t ServersMonitor::GetServerList(std::vector<std::string>& addresses) {
  // The caller's earlier contents are replaced, not added to.
  addresses.clear();
  for (auto const& server : servers_) addresses.push_back(server->GetAddress());
  return kPollingPeriodSeconds;
}

void ServersMonitor::UpdateChunks(std::multimap<std::string, uint64_t> const& chunks) {
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  for (auto const& [address, chunk] : chunks) {
    for (auto const& server : servers_) {
      // An address no server has is passed over; servers sharing one each get the chunk, as the
      // scan does not stop at a match.
      if (server->GetAddress() == address) database->AddChunk(chunk, server.get());
    }
  }
}

Server const* ServersMonitor::AddServer(std::string address) {
  servers_.push_back(std::make_unique<Server>(0, address));
  // Points at the server itself, so later additions leave it valid; RemoveAllServers ends it.
  return servers_.back().get();
}

}  // namespace Vardent
