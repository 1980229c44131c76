// A Solo server in a child process, driven over loopback by the client
// transport: a change is acknowledged, answered by queries and survives a
// restart.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/server_process_test_util.h"
#include "metadata_server/service_client_test_util.h"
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

class SoloServiceTest : public testing::ServiceClientTest {
 protected:
  std::shared_ptr<MdsRequests::GetFileInfo> Info(const std::string& path) {
    auto request = std::make_shared<MdsRequests::GetFileInfo>();
    request->path = path;
    return request;
  }
  uint32_t MkDir(const std::string& path) {
    auto request = std::make_shared<MdsRequests::MkDir>();
    request->path = path;
    return Run(request);
  }
  // Writes the configuration as `name` with every `from` replaced by `to`.
  void EditConfig(const std::string& from, const std::string& to,
                  const std::string& name = "config.xml") {
    std::string text = testing::ReadFile(dir_ / "config.xml");
    ASSERT_NE(text.find(from), std::string::npos) << from;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    std::ofstream(dir_ / name) << text;
  }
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
    EXPECT_EQ(server.UnexpectedErr(), "");
  }
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  auto info = Info("smoke");
  EXPECT_EQ(Run(info), 0u);
  EXPECT_EQ(info->info.creationTime, created);
}

TEST_F(SoloServiceTest, ASecondServerOnTheJournalRefusesToStartAndTheFirstLosesNothing) {
  const std::string other = std::to_string(Network::testing::UnusedLoopbackPort());
  // Its own address in its list too, so that it gets as far as the journal.
  EditConfig("127.0.0.1:" + std::to_string(port_), "127.0.0.1:" + other, "second.xml");
  std::vector<std::string> names;
  {
    testing::Server first(dir_, {});
    ASSERT_TRUE(WaitSolo()) << first.Out() << first.Err();
    for (int i = 0; i < 20; ++i) {
      names.push_back("before" + std::to_string(i));
      ASSERT_EQ(MkDir(names.back()), 0u);
    }
    const std::string journal = testing::ReadFile(dir_ / "journal");
    {
      testing::Server second(dir_, {"--config-file=second.xml"});
      EXPECT_NE(second.Wait(), 0);
      EXPECT_NE(second.Err().find("Journal file 'journal' is in use by another server (lock "
                                  "file 'journal.lock')."),
                std::string::npos)
          << second.Err();
    }
    EXPECT_EQ(testing::ReadFile(dir_ / "journal"), journal);
    for (int i = 0; i < 20; ++i) {
      names.push_back("after" + std::to_string(i));
      ASSERT_EQ(MkDir(names.back()), 0u);
    }
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
  }
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  for (const std::string& name : names) EXPECT_EQ(Run(Info(name)), 0u) << name;
}

// A journal emptied after changes, beside only the snapshot of the empty
// namespace that the first journal names: the start fails as beside any
// snapshot, and the journal stays empty instead of a new one over it.
TEST_F(SoloServiceTest, AnEmptiedFirstJournalRefusesToStart) {
  {
    testing::Server server(dir_, {});
    ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(MkDir("d" + std::to_string(i)), 0u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
  fs::resize_file(dir_ / "journal", 0);
  testing::Server server(dir_, {});
  EXPECT_EQ(server.Wait(), 0x4F);
  const std::string err = server.Err();
  EXPECT_NE(err.find("Journal file 'journal' is empty but 'snapshot."), std::string::npos) << err;
  EXPECT_NE(err.find("' is beside it; refusing a fresh start."), std::string::npos) << err;
  EXPECT_EQ(fs::file_size(dir_ / "journal"), 0u);
}

// A file size limit lowered under the running server, as a full disk: the
// write that crosses it fails the journal. What was answered stays, what was
// refused does not come back, and queries are refused meanwhile.
TEST_F(SoloServiceTest, AFailedJournalWriteRefusesQueriesAndNeverComesBack) {
  std::set<std::string> acknowledged;
  std::set<std::string> refused;
  {
    testing::Server server(dir_, {});
    ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
    // Past the journal's next page, in the middle of the one after.
    rlimit limit{};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = fs::file_size(dir_ / "journal") + 6000;
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    for (int i = 0; i < 200 && refused.size() < 5; ++i) {
      const std::string name = std::string(200, 'n') + std::to_string(i);
      (MkDir(name) == 0 ? acknowledged : refused).insert(name);
    }
    ASSERT_FALSE(refused.empty());
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_EQ(Run(Info(*acknowledged.begin())), kNotMain);
    EXPECT_EQ(Run(std::make_shared<MdsRequests::GetState>()), 0u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
  testing::Server server(dir_, {});
  ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
  for (const std::string& name : acknowledged) EXPECT_EQ(Run(Info(name)), 0u);
  for (const std::string& name : refused) EXPECT_EQ(Run(Info(name)), kNotFound);
  std::cout << "acknowledged " << acknowledged.size() << ", refused " << refused.size() << "\n";
}

}  // namespace
}  // namespace Vardent
