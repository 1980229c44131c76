// Restoration and balancing end to end: the database's ticks, the servers
// monitor, the client transport and storage-server doubles on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/wait_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/storage/loopback_services_test_util.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/storage/storage_server_double_test_util.h"
#include "network/async_stream.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/fragment_ids.h"
#include "requests/server_role_test_util.h"

namespace Vardent::testing {
namespace {

using std::chrono::milliseconds;
using Fault = StorageServerDouble::Fault;

constexpr uint32_t kFragmentSize = 4096;

class RestorationBalancingTest : public ::testing::Test {
 protected:
  RestorationBalancingTest() {
    EXPECT_TRUE(Network::testing::kSigpipeBlocked);
    ServersMonitor::ResetIds();
    // A silenced double's poll fails after a second (more in a slow build).
    Network::AsyncStream::SetDefaultTimeout(milliseconds(1000) * kSlowBuildFactor);
    redundancy_.ChangeState(RedundancyTraits::Solo);
    port_ = Network::testing::UnusedLoopbackPort();
  }
  ~RestorationBalancingTest() override {
    doubles_.clear();
    monitor_->Stop();
    services_.Stop();
    Network::AsyncStream::SetDefaultTimeout(kWaitBound);
  }

  // Restoration delays (the first item halved for priority 0) and balancing;
  // the database's ticks begin with StartTicks, once the doubles' chunks
  // are known.
  void Start(const std::string& delays, const std::string& balancer, uint64_t limit) {
    database_->LoadConfiguration(*ServiceSection(
        "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay><ChunkRestorationDelays>" +
        delays + "</ChunkRestorationDelays><LocksTimeout><Seconds>60</Seconds></LocksTimeout>"));
    monitor_->LoadConfiguration(*ServiceSection(
        "<StorageRegistrationInterface>127.0.0.1:" + std::to_string(port_) +
        "</StorageRegistrationInterface><ChunksTableUpdatePeriod><Milliseconds>100</Milliseconds>"
        "</ChunksTableUpdatePeriod><RestorationsPerServerLimit>" +
        std::to_string(limit) + "</RestorationsPerServerLimit><DataBalancer>" + balancer +
        "</DataBalancer>"));
    monitor_->Start();
  }
  void StartTicks() { database_->Start(); }
  StorageServerDouble& AddDouble(uint8_t state, uint32_t utilization) {
    doubles_.push_back(std::make_unique<StorageServerDouble>(
        "127.0.0." + std::to_string(doubles_.size() + 2), Network::testing::UnusedLoopbackPort(),
        port_, milliseconds(100), state, utilization));
    EXPECT_TRUE(doubles_.back()->Bound());
    return *doubles_.back();
  }
  // File "/f" of `count` fragments from id 1, each N = `n`, K = 2, Q = `n`.
  void MakeFile(uint32_t count, uint8_t n) {
    for (uint32_t i = 0; i < count; ++i) {
      database_->SetFragment({.time = 1,
                              .path = "/f",
                              .isMaster = true,
                              .index = i,
                              .newId = i + 1,
                              .physicalSize = 100,
                              .size = static_cast<int64_t>(i + 1) * kFragmentSize,
                              .n = n,
                              .k = 2,
                              .q = n,
                              .fragmentSize = kFragmentSize});
    }
  }
  std::vector<std::string> Holders(uint32_t index) {
    std::vector<std::string> servers;
    database_->GetFragmentInfo("/f", index, servers);
    servers.erase(std::remove(servers.begin(), servers.end(), ""), servers.end());
    return servers;
  }
  // Whether fragments 1 .. count each have `holders` holders, `absent` not
  // among them.
  bool HeldBy(uint32_t count, size_t holders, std::string const& absent = "-") {
    for (uint32_t index = 0; index < count; ++index) {
      const std::vector<std::string> servers = Holders(index);
      if (servers.size() != holders || std::count(servers.begin(), servers.end(), absent) != 0) {
        return false;
      }
    }
    return true;
  }
  size_t Registered() {
    Database::Lock lock = database_->GetLock();
    return monitor_->GetServerCount();
  }

  LogCapture log_;
  LoopbackServices services_;
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  std::unique_ptr<ServersMonitor> monitor_ = std::make_unique<ServersMonitor>();
  Redundancy redundancy_;
  testing::ScopedServerRole redundancy_wired_{&redundancy_};
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<StorageServerDouble>> doubles_;
};

constexpr char kQuietBalancer[] =
    "<Latency><Seconds>1</Seconds></Latency><Sensitivity>0</Sensitivity>"
    "<SimultaneousMovements>4</SimultaneousMovements>";

TEST_F(RestorationBalancingTest, ASilencedServersChunksAreRebuiltOnTheOthers) {
  // Six fragments of N 3, K 2, each with a chunk on the double that goes
  // silent; priority 1 once it is gone, due after 200 ms.
  MakeFile(6, 3);
  StorageServerDouble& a = AddDouble(1, 5000);
  StorageServerDouble& b = AddDouble(1, 5000);
  StorageServerDouble& lost = AddDouble(1, 5000);
  StorageServerDouble& d = AddDouble(1, 5000);
  for (uint64_t fragment = 1; fragment <= 6; ++fragment) {
    a.AddChunks({MakeChunkId(fragment, 0)});
    b.AddChunks({MakeChunkId(fragment, 1)});
    lost.AddChunks({MakeChunkId(fragment, 2)});
  }
  Start("<Item><Milliseconds>200</Milliseconds></Item>", kQuietBalancer, 1);
  ASSERT_TRUE(WaitFor([&] { return HeldBy(6, 3); }));
  StartTicks();
  lost.SetFault(Fault::kSilent);

  // The limit of one restoration per server holds while they run.
  std::atomic<bool> over_limit{false};
  auto rebuilt = [&] {
    {
      Database::Lock lock = database_->GetLock();
      for (auto const& [id, server] : monitor_->GetServers()) {
        const Server::Work work = server->GetRestorations();
        if (work.requested + work.confirmed + work.processing > 1) over_limit = true;
      }
    }
    return HeldBy(6, 3, lost.Address());
  };
  ASSERT_TRUE(WaitFor(rebuilt));
  EXPECT_FALSE(over_limit.load());
  EXPECT_EQ(Registered(), 3u);
  // Each missing chunk went to the one server holding nothing of it, with
  // the holders of the others.
  EXPECT_EQ(d.Restores().size(), 6u);
  for (auto const& restore : d.Restores()) {
    EXPECT_EQ(restore.k, 2);
    EXPECT_EQ(GetChunkIndex(restore.chunk), 2);
    ASSERT_EQ(restore.addresses.size(), 16u);
    EXPECT_EQ(restore.addresses[0], a.Address());
    EXPECT_EQ(restore.addresses[1], b.Address());
  }
}

TEST_F(RestorationBalancingTest, RestoreFragmentForcesARestoration) {
  // N 4 with three chunks held: priority 2, due only after a minute, but a
  // client's request restores it once 100 ms have passed since its mark.
  MakeFile(1, 4);
  StorageServerDouble& a = AddDouble(1, 5000);
  StorageServerDouble& b = AddDouble(1, 5000);
  StorageServerDouble& c = AddDouble(1, 5000);
  StorageServerDouble& d = AddDouble(1, 5000);
  a.AddChunks({MakeChunkId(1, 0)});
  b.AddChunks({MakeChunkId(1, 1)});
  c.AddChunks({MakeChunkId(1, 2)});
  Start(
      "<Item><Milliseconds>200</Milliseconds></Item><Item><Seconds>60</Seconds></Item>"
      "<Item><Seconds>60</Seconds></Item>",
      kQuietBalancer, 0);
  ASSERT_TRUE(WaitFor([&] { return Holders(0).size() == 3u; }));
  StartTicks();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(d.Restores().empty());
  database_->RestoreFragment(1);
  ASSERT_TRUE(WaitFor([&] { return Holders(0).size() == 4u; }));
  ASSERT_EQ(d.Restores().size(), 1u);
  EXPECT_EQ(d.Restores()[0].chunk, MakeChunkId(1, 3));
}

TEST_F(RestorationBalancingTest, AFullServerGivesChunksUntilItIsInTheBand) {
  // Forty fragments of N 2 with one chunk each on the full double (never
  // restored: K is 2).
  MakeFile(40, 2);
  StorageServerDouble& full = AddDouble(1, 9000);
  StorageServerDouble& b = AddDouble(1, 1000);
  StorageServerDouble& c = AddDouble(1, 1000);
  for (uint64_t fragment = 1; fragment <= 40; ++fragment)
    full.AddChunks({MakeChunkId(fragment, 0)});
  Start("<Item><Seconds>60</Seconds></Item>",
        "<Latency><Milliseconds>200</Milliseconds></Latency><Sensitivity>0.5</Sensitivity>"
        "<SimultaneousMovements>4</SimultaneousMovements>",
        1);
  ASSERT_TRUE(WaitFor([&] { return Holders(39).size() == 1u; }));
  StartTicks();
  ASSERT_TRUE(WaitFor([&] { return !b.Moves().empty() && !c.Moves().empty(); }));
  // Reported back, a moved chunk's slot is a receiver's. One pass may send
  // one chunk to two receivers; the second to report it hands its copy
  // over to the first, named as the source.
  const uint64_t moved = b.Moves()[0].chunks.at(0);
  const auto index = static_cast<uint32_t>(GetChunkFragmentId(moved) - 1);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> holders = Holders(index);
    return holders == std::vector<std::string>{b.Address()} ||
           holders == std::vector<std::string>{c.Address()};
  }));

  full.SetReport(1, 1000);  // in the band now: nothing more moves
  // Two polls later the new report is applied; then a pass under way ends.
  const size_t polled = full.PollCount();
  ASSERT_TRUE(WaitFor([&] { return full.PollCount() >= polled + 2; }));
  std::this_thread::sleep_for(milliseconds(500));
  const size_t before = b.Moves().size() + c.Moves().size();
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(b.Moves().size() + c.Moves().size(), before);
  for (auto* receiver : {&b, &c}) {
    for (auto const& move : receiver->Moves()) {
      if (move.source == full.Address()) {
        EXPECT_LE(move.chunks.size(), 4u);
      } else {
        EXPECT_EQ(move.source, (receiver == &b ? c : b).Address());
        EXPECT_EQ(move.chunks.size(), 1u);
      }
    }
  }
}

TEST_F(RestorationBalancingTest, ADecommissionedServerGivesAllAndIsNotListed) {
  // Ten fragments of N 2: chunk 0 on `a`, chunk 1 on the double leaving.
  MakeFile(10, 2);
  StorageServerDouble& a = AddDouble(1, 3000);
  AddDouble(1, 3000);
  AddDouble(1, 3000);
  StorageServerDouble& leaving = AddDouble(4, 3000);
  for (uint64_t fragment = 1; fragment <= 10; ++fragment) {
    a.AddChunks({MakeChunkId(fragment, 0)});
    leaving.AddChunks({MakeChunkId(fragment, 1)});
  }
  Start("<Item><Seconds>60</Seconds></Item>",
        "<Latency><Milliseconds>200</Milliseconds></Latency><Sensitivity>0.5</Sensitivity>"
        "<SimultaneousMovements>4</SimultaneousMovements>",
        1);
  ASSERT_TRUE(WaitFor([&] { return Holders(9).size() == 2u; }));
  StartTicks();
  ASSERT_TRUE(WaitFor([&] { return HeldBy(10, 2, leaving.Address()); }));
  EXPECT_TRUE(a.Moves().empty());  // it holds a chunk of every fragment
  std::vector<std::string> listed;
  database_->GetServerList(listed);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), leaving.Address()), 0);
}

// The garbage clock runs this far ahead of the steady clock.
std::atomic<int64_t> garbage_ahead_ns{0};
Clock::time_point GarbageNow() { return Clock::now() + Clock::duration(garbage_ahead_ns.load()); }

TEST_F(RestorationBalancingTest, ADroppedFilesChunksAreDeletedOnTheDoubles) {
  garbage_ahead_ns = 0;
  database_->GetGarbageHeap().SetClock(&GarbageNow);
  MakeFile(3, 2);
  StorageServerDouble& a = AddDouble(1, 5000);
  StorageServerDouble& b = AddDouble(1, 5000);
  for (uint64_t fragment = 1; fragment <= 3; ++fragment) {
    a.AddChunks({MakeChunkId(fragment, 0)});
    b.AddChunks({MakeChunkId(fragment, 1)});
  }
  Start("<Item><Seconds>60</Seconds></Item>", kQuietBalancer, 1);
  ASSERT_TRUE(WaitFor([&] { return HeldBy(3, 2); }));
  ASSERT_TRUE(database_->DropFile(1, "/f", 0, true));

  // Kept for the remove delay as spare copies, deleted after it.
  database_->CollectGarbage();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(a.Deletes().empty());
  EXPECT_EQ(a.Chunks().size(), 3u);
  garbage_ahead_ns = 2 * Database::kMinGarbageRemoveDelay;
  database_->CollectGarbage();
  ASSERT_TRUE(WaitFor([&] { return a.Chunks().empty() && b.Chunks().empty(); }));
  EXPECT_EQ(b.Deletes().size(), 1u);
  EXPECT_EQ(b.Deletes()[0].size(), 3u);
  // Once the polls report them gone, the heap forgets them.
  EXPECT_TRUE(WaitFor([&] {
    Database::Lock lock = database_->GetLock();
    return database_->GetGarbageHeap().Size() == 0;
  }));
}

}  // namespace
}  // namespace Vardent::testing
