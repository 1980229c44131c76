// The servers monitor's chunk-table polls and the chunk services it gives the
// database.
#include <algorithm>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/ss_requests.h"

namespace Vardent {

void ServersMonitor::RequestChunksTable(uint64_t id) {
  if (!started_.load()) return;
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  auto const entry = servers_.find(id);
  if (entry == servers_.end()) return;
  Server const& server = *entry->second;
  auto request = std::make_shared<SsRequests::GetChunksTable>(
      server.GetSession(), id,
      [this, id](NodeState state, std::vector<uint64_t>& added, std::vector<uint64_t>& removed,
                 uint64_t remaining, uint32_t utilization, uint16_t movements,
                 uint16_t restorations) {
        OnGetChunksTable(id, state, added, removed, remaining, utilization, movements,
                         restorations);
      });
  auto done = [this, id](Error const& error) { OnGetChunksTableDone(id, error); };
  // A poll that cannot be sent counts as failed: the record goes, and the
  // server's next datagram registers it again instead of leaving it known
  // but never polled.
  const Error refused = CallSafely(
      [&] { database->SendStorageRequest(server.GetAddress(), std::move(request), done); });
  if (refused.GetCode() != 0) {
    ThreadPool::Instance()->Post([done, refused] { done(refused); });
    return;
  }
  VARDENT_LOG(*this, LoggingLib::Event, "Get chunks table sent to %1%, session: 0x%x2%.",
              server.GetAddress(), id);
}

void ServersMonitor::OnGetChunksTable(uint64_t id, NodeState state, std::vector<uint64_t>& added,
                                      std::vector<uint64_t>& removed, uint64_t remaining,
                                      uint32_t utilization, uint16_t movements,
                                      uint16_t restorations) {
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  auto const entry = servers_.find(id);
  if (entry == servers_.end()) return;
  Server* const server = entry->second.get();
  server->UpdateChunks(added, removed);
  for (uint64_t chunk : removed) database->RemoveChunk(chunk, server);
  for (uint64_t chunk : added) database->AddChunk(chunk, server);
  server->Update(id, state, utilization, movements, restorations);
  ExecutionPool::Task next = [this, id] { RequestChunksTable(id); };
  if (remaining != 0) {
    ThreadPool::Instance()->Post(std::move(next));
  } else {
    ThreadPool::Instance()->PostAfter(update_period_.Get(), std::move(next));
  }
}

void ServersMonitor::OnGetChunksTableDone(uint64_t id, Error const& error) {
  if (error.GetCode() == 0) return;
  VARDENT_LOG(*this, LoggingLib::Warning,
              "Get chunks table on session: 0x%x1% failed with error: %2%.", id, error);
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  RemoveServer(FindServer(id));
}

uint32_t ServersMonitor::GetServerList(std::vector<std::string>& addresses) {
  addresses.reserve(servers_.size());
  addresses.clear();
  for (auto const& [id, server] : servers_) {
    const NodeState state = server->GetState();
    if (state == kNodeUsable || state == kNodeNoNewData) addresses.push_back(server->GetAddress());
  }
  std::shuffle(addresses.begin(), addresses.end(), random_);
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(update_period_.Get()).count());
}

void ServersMonitor::UpdateChunks(ChunkTable const& chunks) {
  Database* const database = Database::Instance();
  for (auto first = chunks.begin(); first != chunks.end();) {
    auto const last = chunks.upper_bound(first->first);
    std::vector<uint64_t> list;
    for (auto chunk = first; chunk != last; ++chunk) list.push_back(chunk->second);
    std::vector<uint64_t> none;
    auto const [holders, end] = addresses_.equal_range(first->first);
    for (auto holder = holders; holder != end; ++holder) {
      Server* const server = servers_.at(holder->second).get();
      server->UpdateChunks(list, none);
      if (database != nullptr) {
        for (uint64_t chunk : list) database->AddChunk(chunk, server);
      }
    }
    first = last;
  }
}

void ServersMonitor::ApplyAllChunks() {
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  for (auto const& [id, server] : servers_) {
    Server const* const record = server.get();
    record->ForEachChunk([database, record](uint64_t chunk) { database->AddChunk(chunk, record); });
  }
}

}  // namespace Vardent
