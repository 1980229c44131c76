// A Solo server in a child process with four storage-server doubles: lost
// chunks are rebuilt (after the delays, or at once when a client asks),
// a full double gives chunks away, and a leaving one empties.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/server_process_test_util.h"
#include "metadata_server/service_client_test_util.h"
#include "metadata_server/storage/storage_server_double_test_util.h"
#include "network/free_port_test_util.h"
#include "requests/fragment_ids.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {
namespace {

using Fault = testing::StorageServerDouble::Fault;

constexpr uint64_t kFragment = 0x100;  // fragment 0 of the file; fragment i is kFragment + i

class RestorationServiceTest : public testing::ServiceClientTest {
 protected:
  // Replaces the content of element `name` in the configuration.
  void Configure(std::string const& name, std::string const& content) {
    std::string config = testing::ReadFile(dir_ / "config.xml");
    const size_t begin = config.find("<" + name + ">") + name.size() + 2;
    const size_t end = config.find("</" + name + ">");
    ASSERT_LT(begin, end) << name;
    config.replace(begin, end - begin, content);
    std::ofstream(dir_ / "config.xml") << config;
  }
  // Polls and balancing passes five times a second.
  void ConfigureBalancing() {
    Configure("ChunksTableUpdatePeriod", "<Milliseconds>200</Milliseconds>");
    Configure("DataBalancer",
              "<Latency><Milliseconds>200</Milliseconds></Latency><Sensitivity>0.5</Sensitivity>"
              "<SimultaneousMovements>4</SimultaneousMovements>");
  }
  // Fragment `index` of "file": N = Q = `n`, K = 2.
  uint32_t SetFragment(uint32_t index, uint8_t n) {
    auto set = std::make_shared<MdsRequests::SetFragment>();
    set->path = "file";
    set->fragmentIndex = index;
    set->fragmentId = kFragment + index;
    set->physicalSize = 100;
    set->logicalSize = 100 * (index + 1);
    set->n = n;
    set->k = 2;
    set->q = n;
    set->fragmentSize = 100;
    return Run(set);
  }
  // Four doubles on 127.0.0.2 to .5, reporting `state` and `utilization`.
  void AddDoubles(uint8_t state, uint32_t utilization) {
    for (int host = 2; host <= 5; ++host) {
      storages_.push_back(std::make_unique<testing::StorageServerDouble>(
          "127.0.0." + std::to_string(host), Network::testing::UnusedLoopbackPort(), port_,
          std::chrono::milliseconds(100), state, utilization));
      ASSERT_TRUE(storages_.back()->Bound());
    }
  }
  // The holders of the file's fragment `index` by chunk index, "" for an
  // empty slot.
  std::vector<std::string> Holders(uint32_t index = 0) {
    auto info = std::make_shared<MdsRequests::GetFragmentInfo>();
    info->path = "file";
    info->fragmentIndex = index;
    return Run(info) == 0 ? info->holders : std::vector<std::string>{"?"};
  }
  // Waits until the holders satisfy `done`; their last value.
  template <class Done>
  std::vector<std::string> WaitHolders(Done done, uint32_t index = 0) {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    std::vector<std::string> holders = Holders(index);
    while (!done(holders) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holders = Holders(index);
    }
    return holders;
  }
  // Waits until `done` holds, for a while.
  template <class Done>
  static bool WaitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }
  // Waits until fragments 0 .. count - 1 each satisfy `done`.
  template <class Done>
  bool WaitAllHolders(uint32_t count, Done done) {
    for (uint32_t index = 0; index < count; ++index) {
      if (!done(WaitHolders(done, index))) return false;
    }
    return true;
  }
  std::vector<std::string> ServerList() {
    auto list = std::make_shared<MdsRequests::FetchServerList>();
    if (Run(list) != 0) return {"?"};
    std::sort(list->servers.begin(), list->servers.end());
    return list->servers;
  }
  void Stop(testing::Server& server) {
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.UnexpectedErr(), "");
  }

  std::vector<std::unique_ptr<testing::StorageServerDouble>> storages_;
};

TEST_F(RestorationServiceTest, ASilencedDoublesChunksAreRebuiltOnTheOthers) {
  // A poll left unanswered fails after a second; a fragment with one chunk
  // missing (priority 1) is due half a second after its mark.
  Configure("RequestTimeout", "<Seconds>1</Seconds>");
  Configure("ChunksTableUpdatePeriod", "<Milliseconds>200</Milliseconds>");
  Configure("ChunkRestorationDelays",
            "<Item><Milliseconds>500</Milliseconds></Item>"
            "<Item><Milliseconds>500</Milliseconds></Item>");
  Configure("RestorationsPerServerLimit", "1");
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  constexpr uint32_t kCount = 3;
  for (uint32_t index = 0; index < kCount; ++index) ASSERT_EQ(SetFragment(index, 3), 0u);
  AddDoubles(1, 5000);
  testing::StorageServerDouble& lost = *storages_[2];
  testing::StorageServerDouble& spare = *storages_[3];
  for (uint32_t index = 0; index < kCount; ++index) {
    for (uint8_t chunk = 0; chunk < 3; ++chunk)
      storages_[chunk]->AddChunks({MakeChunkId(kFragment + index, chunk)});
  }
  const std::vector<std::string> three = {storages_[0]->Address(), storages_[1]->Address(),
                                          lost.Address()};
  ASSERT_TRUE(WaitAllHolders(kCount, [&](auto const& holders) { return holders == three; }))
      << server.Out();

  lost.SetFault(Fault::kSilent);
  const std::vector<std::string> rebuilt = {storages_[0]->Address(), storages_[1]->Address(),
                                            spare.Address()};
  ASSERT_TRUE(WaitAllHolders(kCount, [&](auto const& holders) { return holders == rebuilt; }))
      << server.Out();
  EXPECT_EQ(ServerList(), rebuilt);

  // The spare, the one double holding nothing of any of them, rebuilt each
  // missing chunk from the holders of the others; one at a time, a table
  // poll settling each before the next was asked.
  const std::vector<testing::StorageServerDouble::Restore> restores = spare.Restores();
  ASSERT_EQ(restores.size(), kCount);
  const std::vector<testing::StorageServerDouble::Poll> polls = spare.Polls();
  for (size_t i = 0; i < restores.size(); ++i) {
    EXPECT_EQ(restores[i].k, 2);
    EXPECT_EQ(GetChunkIndex(restores[i].chunk), 2);
    ASSERT_GE(restores[i].addresses.size(), 2u);
    EXPECT_EQ(restores[i].addresses[0], storages_[0]->Address());
    EXPECT_EQ(restores[i].addresses[1], storages_[1]->Address());
    if (i == 0) continue;
    EXPECT_TRUE(std::any_of(polls.begin(), polls.end(),
                            [&](auto const& poll) {
                              return poll.when > restores[i - 1].when &&
                                     poll.when < restores[i].when;
                            }))
        << "restore " << i;
  }
  Stop(server);
}

TEST_F(RestorationServiceTest, RestoreFragmentRebuildsTheMissingChunk) {
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  ASSERT_EQ(SetFragment(0, 3), 0u);
  AddDoubles(1, 5000);
  storages_[0]->AddChunks({MakeChunkId(kFragment, 0)});
  storages_[1]->AddChunks({MakeChunkId(kFragment, 1)});
  const std::vector<std::string> two = {storages_[0]->Address(), storages_[1]->Address()};
  ASSERT_EQ(WaitHolders([&](auto const& holders) { return holders == two; }), two) << server.Out();

  // Asked before its first delay has passed, the fragment becomes the most
  // urgent one and is restored as soon as half of it is over.
  auto restore = std::make_shared<MdsRequests::RestoreFragment>();
  restore->fragmentId = kFragment;
  ASSERT_EQ(Run(restore), 0u);
  const std::vector<std::string> holders =
      WaitHolders([](auto const& holders) { return holders.size() == 3u; });
  ASSERT_EQ(holders.size(), 3u) << server.Out();
  EXPECT_EQ(holders[0], storages_[0]->Address());
  EXPECT_EQ(holders[1], storages_[1]->Address());
  const size_t restores = storages_[2]->Restores().size() + storages_[3]->Restores().size();
  EXPECT_EQ(restores, 1u);
  EXPECT_TRUE(holders[2] == storages_[2]->Address() || holders[2] == storages_[3]->Address());
  Stop(server);
}

TEST_F(RestorationServiceTest, AFullDoubleGivesChunksUntilItIsInTheBand) {
  // Twenty fragments of N 2 with chunk 0 on the full double; with K 2 the
  // missing chunk 1 can never be rebuilt, so only balancing moves chunks.
  ConfigureBalancing();
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  constexpr uint32_t kCount = 20;
  for (uint32_t index = 0; index < kCount; ++index) ASSERT_EQ(SetFragment(index, 2), 0u);
  AddDoubles(1, 1000);
  testing::StorageServerDouble& full = *storages_[0];
  for (uint32_t index = 0; index < kCount; ++index)
    full.AddChunks({MakeChunkId(kFragment + index, 0)});
  ASSERT_TRUE(WaitAllHolders(kCount, [&](auto const& holders) {
    return holders == std::vector<std::string>{full.Address()};
  })) << server.Out();

  full.SetReport(1, 9000);
  ASSERT_TRUE(WaitUntil([&] {
    return !storages_[1]->Moves().empty() && !storages_[2]->Moves().empty() &&
           !storages_[3]->Moves().empty();
  })) << server.Out();
  // Reported back, a moved chunk's slot is a receiver's. One pass may send
  // one chunk to two receivers; the second to report it hands its copy
  // over to the first, named as the source.
  const uint64_t moved = storages_[1]->Moves()[0].chunks.at(0);
  const auto index = static_cast<uint32_t>(GetChunkFragmentId(moved) - kFragment);
  const std::vector<std::string> holders = WaitHolders(
      [&](auto const& holders) { return holders.size() == 1u && holders[0] != full.Address(); },
      index);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0], full.Address());

  full.SetReport(1, 1000);  // in the band now: nothing more moves
  // Two polls later the new report is applied; then a pass under way ends.
  const size_t polled = full.PollCount();
  ASSERT_TRUE(WaitUntil([&] { return full.PollCount() >= polled + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto moves = [&] {
    size_t count = 0;
    for (int i = 1; i <= 3; ++i) count += storages_[i]->Moves().size();
    return count;
  };
  const size_t before = moves();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(moves(), before);
  for (int i = 1; i <= 3; ++i) {
    for (auto const& move : storages_[i]->Moves())
      EXPECT_LE(move.chunks.size(), move.source == full.Address() ? 4u : 1u);
  }
  Stop(server);
}

TEST_F(RestorationServiceTest, ALeavingDoubleEmptiesAndIsNotListed) {
  // Ten fragments of N 2: chunk 0 on the first double, chunk 1 on the one
  // leaving (state 4).
  ConfigureBalancing();
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  constexpr uint32_t kCount = 10;
  for (uint32_t index = 0; index < kCount; ++index) ASSERT_EQ(SetFragment(index, 2), 0u);
  AddDoubles(1, 3000);
  testing::StorageServerDouble& first = *storages_[0];
  testing::StorageServerDouble& leaving = *storages_[3];
  for (uint32_t index = 0; index < kCount; ++index) {
    first.AddChunks({MakeChunkId(kFragment + index, 0)});
    leaving.AddChunks({MakeChunkId(kFragment + index, 1)});
  }
  const std::vector<std::string> both = {first.Address(), leaving.Address()};
  ASSERT_TRUE(WaitAllHolders(kCount, [&](auto const& holders) { return holders == both; }))
      << server.Out();
  ASSERT_EQ(ServerList().size(), 4u);

  leaving.SetReport(4, 3000);
  ASSERT_TRUE(WaitAllHolders(kCount, [&](auto const& holders) {
    return holders.size() == 2u && holders[0] == first.Address() && holders[1] != "" &&
           holders[1] != leaving.Address();
  })) << server.Out();
  EXPECT_TRUE(first.Moves().empty());  // it holds a chunk of every fragment
  const std::vector<std::string> rest = {first.Address(), storages_[1]->Address(),
                                         storages_[2]->Address()};
  EXPECT_EQ(ServerList(), rest);
  Stop(server);
}

}  // namespace
}  // namespace Vardent
