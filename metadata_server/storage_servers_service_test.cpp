// A Solo server in a child process with three storage-server doubles on
// 127.0.0.2 to .4: they register, their chunk tables become fragment
// locations, and clients see both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "common/wait_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/server_process_test_util.h"
#include "metadata_server/service_client_test_util.h"
#include "metadata_server/storage/storage_server_double_test_util.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

// Runs a real server process and checks it from outside, through client requests alone. The
// fixture wraps single requests and a retry loop. The one test creates two fragments, starts the
// doubles with chunks of the first, then checks the server list and the holders, a chunk report
// sent by a client, and a double's restart. Registration and polling go on in the background, so
// their effects are awaited with a deadline, while direct requests are checked at once.
constexpr uint64_t kFirst = 0x100;   // fragment 0 of the file
constexpr uint64_t kSecond = 0x101;  // fragment 1

class StorageServersServiceTest : public testing::ServiceClientTest {
 protected:
  // Repeats `request()` until `done` holds for its answer, for a while.
  template <class Make, class Done>
  bool Eventually(Make make, Done done) {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      // Each round builds a new request, so no answer carries over from an earlier one. A failed
      // request counts as not yet and is retried like an answer that `done` rejects.
      auto request = make();
      if (Run(request) == 0 && done(*request)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Sorted, so that it compares directly with a sorted address list. A failed request gives an
  // empty list, which a wait for known addresses treats as not there yet.
  std::vector<std::string> ServerList() {
    auto list = std::make_shared<MdsRequests::FetchServerList>();
    if (Run(list) != 0) return {};
    std::sort(list->servers.begin(), list->servers.end());
    return list->servers;
  }
  // Only builds the request; the caller sends it through Run or Eventually and then reads the
  // holders from the same object.
  std::shared_ptr<MdsRequests::GetFragmentInfo> Fragment(uint32_t index) {
    auto info = std::make_shared<MdsRequests::GetFragmentInfo>();
    info->path = "file";
    info->fragmentIndex = index;
    return info;
  }
  uint32_t SetFragment(uint32_t index, uint64_t id) {
    auto set = std::make_shared<MdsRequests::SetFragment>();
    set->path = "file";
    set->fragmentIndex = index;
    set->fragmentId = id;
    set->physicalSize = 100;
    // The file's size up to the end of this fragment: 100 for index 0, 200 for index 1.
    set->logicalSize = 100 * (index + 1);
    set->n = 3;
    set->k = 2;
    set->q = 3;
    set->fragmentSize = 100;
    return Run(set);
  }
};

TEST_F(StorageServersServiceTest, DoublesRegisterAndTheirChunksBecomeLocations) {
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  ASSERT_EQ(SetFragment(0, kFirst), 0u);
  ASSERT_EQ(SetFragment(1, kSecond), 0u);

  std::vector<std::unique_ptr<testing::StorageServerDouble>> storages;
  std::vector<std::string> addresses;
  for (int host = 2; host <= 4; ++host) {
    storages.push_back(std::make_unique<testing::StorageServerDouble>(
        "127.0.0." + std::to_string(host), Network::testing::UnusedLoopbackPort(), port_,
        std::chrono::milliseconds(100)));
    ASSERT_TRUE(storages.back()->Bound());
    // A chunk id is the fragment id shifted left by four bits, with the chunk index in the low
    // four. Host 3 thus holds 0x1001, chunk 1 of fragment 0x100.
    storages.back()->AddChunks({kFirst << 4 | static_cast<uint64_t>(host - 2)});
    addresses.push_back(storages.back()->Address());
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_TRUE(Eventually([] { return std::make_shared<MdsRequests::FetchServerList>(); },
                         [&](auto const& list) {
                           auto servers = list.servers;
                           std::sort(servers.begin(), servers.end());
                           return servers == addresses;
                         }))
      << server.Out();
  // The holders of fragment 0 by chunk index, from the polled tables.
  const std::vector<std::string> holders = {storages[0]->Address(), storages[1]->Address(),
                                            storages[2]->Address()};
  EXPECT_TRUE(Eventually([&] { return Fragment(0); },
                         [&](auto const& info) { return info.holders == holders; }));

  // Reported chunks count for a registered address only.
  auto update = std::make_shared<MdsRequests::UpdateChunkTable>();
  // No double has the second address, so its chunk is dropped while the request as a whole still
  // succeeds. Fragment 1 then lists a single holder.
  update->chunks = {{storages[1]->Address(), kSecond << 4 | 0}, {"127.0.0.9:1", kSecond << 4 | 1}};
  EXPECT_EQ(Run(update), 0u);
  auto second = Fragment(1);
  EXPECT_EQ(Run(second), 0u);
  EXPECT_EQ(second->holders, (std::vector<std::string>{storages[1]->Address()}));

  // A restarted double announces 0 and gets a new record, polled anew.
  const uint64_t before = storages[0]->Id();
  ASSERT_NE(before, 0u);
  storages[0]->Restart();
  // The id must be neither 0 nor the old one: 0 means no new id has been given yet, and the old
  // one would not prove a new registration.
  ASSERT_TRUE(testing::WaitFor([&] {
    const uint64_t now = storages[0]->Id();
    return now != 0 && now != before;
  }));
  // Listed again once the new record's first reply has been applied.
  EXPECT_TRUE(testing::WaitFor([&] { return ServerList() == addresses; }));
  // The restarted double must come back as the holder of chunk 0, at the same place in the list.
  EXPECT_TRUE(Eventually([&] { return Fragment(0); },
                         [&](auto const& info) { return info.holders == holders; }));

  // Wait comes before the error output is read, so that messages from the shutdown are checked
  // too.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.UnexpectedErr(), "");
}

}  // namespace
}  // namespace Vardent
