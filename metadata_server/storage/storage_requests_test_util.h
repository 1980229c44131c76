// Test helpers for the servers monitor's requests to storage servers: a
// database whose request seam records every request and keeps its
// completion for the test to run later, and records made directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/fragment_ids.h"
#include "requests/ss_requests.h"

namespace Vardent::testing {

// One request handed to the seam; `done` completes it.
struct SentRequest {
  std::string to;
  std::string kind;    // "restore", "move" or "delete"
  std::string source;  // a move's source address
  uint8_t k = 0;       // a restore's K
  std::vector<uint64_t> chunks;
  std::vector<std::string> addresses;  // a restore's holders
  std::function<void(Error const&)> done;
};

// A database and a servers monitor, not started, whose storage requests
// are recorded. Handing a request to an address in `refused` throws, as a
// stopped connection manager does. Completions run only when the test
// calls them, without the database mutex.
class StorageRequestsFixture {
 public:
  StorageRequestsFixture() {
    ServersMonitor::ResetIds();
    database_->SetStorageRequestSender([this](std::string const& address,
                                              std::shared_ptr<BasicRequest> request,
                                              std::function<void(Error const&)> completion) {
      if (refused_.count(address) != 0) {
        VARDENT_THROW(0x980009, "test", __LINE__, "Send", "Connection manager stopped.");
      }
      SentRequest sent{address, "", "", 0, {}, {}, std::move(completion)};
      if (auto* restore = dynamic_cast<SsRequests::RestoreChunk*>(request.get())) {
        sent.kind = "restore";
        sent.k = restore->k;
        sent.chunks = {restore->chunkId};
        sent.addresses = restore->addresses;
      } else if (auto* move = dynamic_cast<SsRequests::MoveChunks*>(request.get())) {
        sent.kind = "move";
        sent.source = move->sourceAddress;
        sent.chunks = move->chunkIds;
      } else if (auto* del = dynamic_cast<SsRequests::DeleteChunks*>(request.get())) {
        sent.kind = "delete";
        sent.chunks = del->chunkIds;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(std::move(sent));
    });
  }

  std::vector<SentRequest> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }

  // Balancer and restoration settings as a reload gives them.
  void Configure(double sensitivity, uint32_t movements, int64_t latency_ms,
                 uint64_t restorations_limit) {
    servers_->UpdateConfiguration(*ServiceSection(
        "<DataBalancer><Latency><Milliseconds>" + std::to_string(latency_ms) +
        "</Milliseconds></Latency><Sensitivity>" + std::to_string(sensitivity) +
        "</Sensitivity><SimultaneousMovements>" + std::to_string(movements) +
        "</SimultaneousMovements></DataBalancer><ChunksTableUpdatePeriod><Seconds>1</Seconds>"
        "</ChunksTableUpdatePeriod><RestorationsPerServerLimit>" +
        std::to_string(restorations_limit) + "</RestorationsPerServerLimit>"));
  }

  // A record in `state` with `utilization` that holds chunk `index` of each
  // of `fragments`, also in the database's index when the fragment is known.
  Server* AddServer(std::string const& address, NodeState state, uint32_t utilization,
                    std::vector<uint64_t> const& fragments = {}, uint8_t index = 0) {
    Database::Lock const lock = database_->GetLock();
    Server* const server = servers_->AddServer(address, state);
    server->Update(server->GetSession(), state, utilization, 0, 0);
    std::vector<uint64_t> added;
    for (uint64_t fragment : fragments) added.push_back(MakeChunkId(fragment, index));
    std::vector<uint64_t> none;
    server->UpdateChunks(added, none);
    for (uint64_t chunk : added) database_->AddChunk(chunk, server);
    return server;
  }
  uint64_t IdOf(Server const* server) const { return server->GetSession(); }

  std::unique_ptr<ServersMonitor> servers_ = std::make_unique<ServersMonitor>();
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  std::set<std::string> refused_;  // set before sending

 private:
  std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

}  // namespace Vardent::testing
