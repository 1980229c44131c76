// A Solo server in a child process, driven over loopback by the client
// transport: a change is acknowledged, answered by queries and survives a
// restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "common/file_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/server_process_test_util.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNotFound = 0x980028;
constexpr uint32_t kNotMain = 0x980097;
constexpr uint64_t kBlockSize = 1024;  // AllocateChunksCountValue of the configuration

class SoloServiceTest : public Network::testing::SocketTest {
 protected:
  SoloServiceTest() {
    std::ofstream(dir_ / "journal");  // empty: a fresh start
    const std::string port = std::to_string(Network::testing::UnusedLoopbackPort());
    std::string config = testing::kGoodConfig;
    for (const char* mark : {"%MAXFILES%", "%GARBAGE%"})
      config.erase(config.find(mark), std::string(mark).size());
    config.insert(config.find("<ChunkRestorationDelays>"),
                  "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>");
    for (size_t at; (at = config.find("%PORT%")) != std::string::npos;) config.replace(at, 6, port);
    std::ofstream(dir_ / "config.xml") << config;
    end_point_ = Network::EndPoint("127.0.0.1:" + port);
    SetKeepConnectionTime(std::chrono::seconds(10));
    client_.RegisterInstance();
  }
  ~SoloServiceTest() override { client_.Stop(); }

  // The result code of `request`, or ~0u when no answer came in time.
  template <class Request>
  uint32_t Run(const std::shared_ptr<Request>& request) {
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> code = done->get_future();
    client_.ExecuteClientRequest(end_point_, std::shared_ptr<BasicRequest>(request),
                                 [done](const Error& error) { done->set_value(error.GetCode()); });
    if (code.wait_for(testing::kPatience) != std::future_status::ready) return ~0u;
    return code.get();
  }

  // Waits until the server answers as Solo.
  bool WaitSolo() {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto state = std::make_shared<MdsRequests::GetState>();
      if (Run(state) == 0 && state->state == RedundancyTraits::Solo) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::shared_ptr<MdsRequests::GetFileInfo> Info(const std::string& path) {
    auto request = std::make_shared<MdsRequests::GetFileInfo>();
    request->path = path;
    return request;
  }

  testing::TempDir temp_;
  const fs::path dir_ = temp_.Path();
  Network::EndPoint end_point_;
  ClientConnectionManagerImpl client_;
};

TEST_F(SoloServiceTest, ChangesAreAnsweredAndSurviveARestart) {
  uint64_t created = 0;
  {
    testing::Server server(dir_, {});
    ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();

    auto mkdir = std::make_shared<MdsRequests::MkDir>();
    mkdir->path = "smoke";
    EXPECT_EQ(Run(mkdir), 0u);
    auto again = std::make_shared<MdsRequests::MkDir>();
    again->path = "smoke";
    EXPECT_NE(Run(again), 0u);

    auto info = Info("smoke");
    EXPECT_EQ(Run(info), 0u);
    created = info->info.creationTime;
    EXPECT_NE(created, 0u);
    EXPECT_EQ(Run(Info("missing")), kNotFound);

    // Blocks F and F + B.
    auto first = std::make_shared<MdsRequests::AllocateChunkIDs>();
    auto second = std::make_shared<MdsRequests::AllocateChunkIDs>();
    EXPECT_EQ(Run(first), 0u);
    EXPECT_EQ(Run(second), 0u);
    EXPECT_EQ(first->count, kBlockSize);
    EXPECT_EQ(second->firstChunkId, first->firstChunkId + kBlockSize);

    EXPECT_EQ(Run(std::make_shared<MdsRequests::GetMaster>()), kNotMain);
    // No peer is configured: nobody may have the journal streamed to it.
    auto inquire = std::make_shared<MdsRequests::InquireTransactions>();
    inquire->requester = "127.0.0.1:1";
    EXPECT_EQ(Run(inquire), kNotMain);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Err(), "");
  }
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  auto info = Info("smoke");
  EXPECT_EQ(Run(info), 0u);
  EXPECT_EQ(info->info.creationTime, created);
}

}  // namespace
}  // namespace Vardent
