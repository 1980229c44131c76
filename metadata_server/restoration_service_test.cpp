// A Solo server in a child process with four storage-server doubles: a
// client's RestoreFragment has a fragment's missing chunk rebuilt.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metadata_server/server_process_test_util.h"
#include "metadata_server/service_client_test_util.h"
#include "metadata_server/storage_server_double_test_util.h"
#include "network/free_port_test_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {
namespace {

constexpr uint64_t kFragment = 0x100;

class RestorationServiceTest : public testing::ServiceClientTest {
 protected:
  // The holders of the file's fragment 0 by chunk index, "" for an empty slot.
  std::vector<std::string> Holders() {
    auto info = std::make_shared<MdsRequests::GetFragmentInfo>();
    info->path = "file";
    info->fragmentIndex = 0;
    return Run(info) == 0 ? info->holders : std::vector<std::string>{"?"};
  }
  // Waits until the holders satisfy `done`; their last value.
  template <class Done>
  std::vector<std::string> WaitHolders(Done done) {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    std::vector<std::string> holders = Holders();
    while (!done(holders) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holders = Holders();
    }
    return holders;
  }
};

TEST_F(RestorationServiceTest, RestoreFragmentRebuildsTheMissingChunk) {
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  auto set = std::make_shared<MdsRequests::SetFragment>();
  set->path = "file";
  set->fragmentId = kFragment;
  set->physicalSize = 100;
  set->logicalSize = 100;
  set->n = 3;
  set->k = 2;
  set->q = 3;
  set->fragmentSize = 100;
  ASSERT_EQ(Run(set), 0u);

  std::vector<std::unique_ptr<testing::StorageServerDouble>> storages;
  for (int host = 2; host <= 5; ++host) {
    storages.push_back(std::make_unique<testing::StorageServerDouble>(
        "127.0.0." + std::to_string(host), Network::testing::UnusedLoopbackPort(), port_,
        std::chrono::milliseconds(100)));
    ASSERT_TRUE(storages.back()->Bound());
    storages.back()->SetReport(1, 5000);
  }
  storages[0]->AddChunks({kFragment << 4 | 0});
  storages[1]->AddChunks({kFragment << 4 | 1});
  const std::vector<std::string> two = {storages[0]->Address(), storages[1]->Address()};
  ASSERT_EQ(WaitHolders([&](auto const& holders) { return holders == two; }), two) << server.Out();

  // Asked before its first delay has passed, the fragment becomes the most
  // urgent one and is restored as soon as half of it is over.
  auto restore = std::make_shared<MdsRequests::RestoreFragment>();
  restore->fragmentId = kFragment;
  ASSERT_EQ(Run(restore), 0u);
  const std::vector<std::string> holders =
      WaitHolders([](auto const& holders) { return holders.size() == 3u; });
  ASSERT_EQ(holders.size(), 3u) << server.Out();
  EXPECT_EQ(holders[0], storages[0]->Address());
  EXPECT_EQ(holders[1], storages[1]->Address());
  const size_t restores = storages[2]->Restores().size() + storages[3]->Restores().size();
  EXPECT_EQ(restores, 1u);
  EXPECT_TRUE(holders[2] == storages[2]->Address() || holders[2] == storages[3]->Address());

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Err(), "");
}

}  // namespace
}  // namespace Vardent
