// The monitor of the storage servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/module.h"
#include "metadata_server/server.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing and registers no server by itself
// until the real one is built. Its entry points keep the real ones' contracts
// as far as they need no storage server, and count their calls for tests.
class ServersMonitor : public Module<ServersMonitor> {
 public:
  // What BalanceData asks for until a test sets otherwise.
  static constexpr int64_t kDefaultBalanceDelay = 1'000'000'000;
  static constexpr uint32_t kPollingPeriodSeconds = 60;

  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}

  // One data-balancing pass, with the database mutex held; returns the delay
  // before the next.
  int64_t BalanceData();
  // Removes every registered server after the database's garbage heap forgot
  // its chunks; the caller holds the database mutex.
  void RemoveAllServers();
  // Reports every chunk of every server to the database again.
  void ApplyAllChunks();
  // The addresses of the usable servers; returns the polling period in seconds.
  uint32_t GetServerList(std::vector<std::string>& addresses);
  // Orders restorations of the missing chunks from servers not excluded;
  // true when one was sent. None is while no server registers.
  bool RestoreChunk(std::set<Server const*> const& excluded, std::vector<uint64_t> const& missing,
                    std::vector<std::string> const& addresses, uint8_t k, bool force);
  // Reports the listed chunks as added by the servers of those addresses.
  void UpdateChunks(std::multimap<std::string, uint64_t> const& chunks);

  // Registers a server as its session datagram would. Test seam.
  Server const* AddServer(std::string address);
  size_t GetServerCount() const { return servers_.size(); }
  uint64_t GetBalanceCount() const { return balanced_.load(); }
  void SetBalanceDelay(int64_t delay) { balance_delay_.store(delay); }

 private:
  std::vector<std::unique_ptr<Server>> servers_;  // guarded by the database mutex
  // Read by tests while the database's task runs.
  std::atomic<uint64_t> balanced_{0};
  std::atomic<int64_t> balance_delay_{kDefaultBalanceDelay};
};

}  // namespace Vardent
