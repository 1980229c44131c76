// The servers monitor's chunk-table polls and the chunk services it gives the
// database.
#include <algorithm>
#include <utility>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/ss_requests.h"

namespace Vardent {

namespace {

// A socket the connection could not make: the process, or the share of
// descriptors that connections may have, has none left.
constexpr uint32_t kSocketCreateFailed = 0x9800DD;
// Ids of replaced records a poll queue may hold beyond twice those waiting.
constexpr size_t kQueueSlack = 64;

}  // namespace

void ServersMonitor::RequestChunksTable(uint64_t id) {
  if (!started_.load()) return;
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  auto const entry = servers_.find(id);
  if (entry == servers_.end()) return;
  QueuePoll(id, *entry->second);
  SendPolls(*database);
}

void ServersMonitor::QueuePoll(uint64_t id, Server const& server) {
  if (!waiting_.insert(id).second) return;
  // The session word becomes the id with the first reply applied.
  std::deque<uint64_t>& queue = server.GetSession() == id ? waiting_answered_ : waiting_first_;
  queue.push_back(id);
  // Records replaced while their poll waited leave ids behind: cleared
  // once they are as many as those that wait.
  if (queue.size() > 2 * waiting_.size() + kQueueSlack) {
    std::erase_if(queue, [this](uint64_t queued) { return waiting_.count(queued) == 0; });
  }
}

bool ServersMonitor::TakeWaiting(std::deque<uint64_t>& queue, uint64_t& id) {
  while (!queue.empty()) {
    id = queue.front();
    queue.pop_front();
    if (waiting_.erase(id) != 0) return true;
  }
  return false;
}

void ServersMonitor::SendPolls(Database& database) {
  if (descriptors_short_) return;  // the retry sends them
  const uint64_t limit = GetMaxPolls();
  // First polls may hold only half the polls in flight: those of servers
  // known to answer go on while listeners that never answer hold the rest.
  const uint64_t first_limit = std::max<uint64_t>(limit / 2, 1);
  while (polls_in_flight_ < limit) {
    uint64_t id = 0;
    if (!TakeWaiting(waiting_answered_, id) &&
        (first_polls_in_flight_ >= first_limit || !TakeWaiting(waiting_first_, id))) {
      return;
    }
    auto const entry = servers_.find(id);
    if (entry != servers_.end()) SendPoll(database, id, *entry->second);
  }
}

void ServersMonitor::SendPoll(Database& database, uint64_t id, Server const& server) {
  const bool first = server.GetSession() != id;
  ++polls_in_flight_;
  if (first) ++first_polls_in_flight_;
  auto request = std::make_shared<SsRequests::GetChunksTable>(
      server.GetSession(), id,
      [this, id](NodeState state, std::vector<uint64_t>& added, std::vector<uint64_t>& removed,
                 uint64_t remaining, uint32_t utilization, uint16_t movements,
                 uint16_t restorations) {
        OnGetChunksTable(id, state, added, removed, remaining, utilization, movements,
                         restorations);
      });
  auto done = [this, id, first](Error const& error) { OnGetChunksTableDone(id, first, error); };
  // A poll that cannot be sent counts as failed: the record goes, and the
  // server's next datagram registers it again instead of leaving it known
  // but never polled.
  const Error refused = CallSafely(
      [&] { database.SendStorageRequest(server.GetAddress(), std::move(request), done); });
  if (refused.GetCode() != 0) {
    ThreadPool::Instance()->Post([done, refused] { done(refused); });
    return;
  }
  VARDENT_LOG(*this, LoggingLib::Event, "Get chunks table sent to %1%, session: 0x%x2%.",
              server.GetAddress(), id);
}

void ServersMonitor::ResumePolls() {
  if (!started_.load()) return;
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  descriptors_short_ = false;
  SendPolls(*database);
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

void ServersMonitor::OnGetChunksTableDone(uint64_t id, bool first, Error const& error) {
  // The connection's socket found no descriptor: nothing reached the server.
  const bool short_of_descriptors = error.GetCode() == kSocketCreateFailed;
  if (error.GetCode() != 0 && !short_of_descriptors) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Get chunks table on session: 0x%x1% failed with error: %2%.", id, error);
  }
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  --polls_in_flight_;
  if (first) --first_polls_in_flight_;
  auto const entry = FindServer(id);
  if (short_of_descriptors) {
    if (entry != servers_.end()) QueuePoll(id, *entry->second);
    if (++deferred_polls_ == 1) {
      VARDENT_LOG(*this, LoggingLib::Warning,
                  "Deferring chunks table polls: no descriptor is free for another connection.");
    }
    if (!descriptors_short_) {
      descriptors_short_ = true;
      ThreadPool::Instance()->PostAfter(kDescriptorRetryDelay, [this] { ResumePolls(); });
    }
  } else if (error.GetCode() != 0) {
    if (entry != servers_.end()) {
      BackOff(entry->second->GetAddress());
      RemoveServer(entry);
    }
  } else if (deferred_polls_ > 0) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Polling again; %1% chunks table polls were deferred for lack of descriptors.",
                std::exchange(deferred_polls_, 0));
  }
  if (started_.load()) SendPolls(*database);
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
