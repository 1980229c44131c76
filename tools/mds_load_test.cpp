// mds_load, the executable in a child process, against a Solo server and a
// server that refuses every change: its exit status and its last line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/server_process_test_util.h"
#include "network/free_port_test_util.h"
#include "tools/solo_server_test_util.h"

namespace Vardent::Tools {
namespace {

using testing::SoloServer;

constexpr int kRequestsFailed = 3;
constexpr int kRequests = 40;

struct LoadRun {
  int status;
  std::string out;
};

// mds_load with `args` against the server on `port`, to its end.
LoadRun Load(uint16_t port, const std::vector<std::string>& args) {
  Vardent::testing::TempDir dir;
  std::vector<std::string> all = {"--port=" + std::to_string(port), "--prefix=load"};
  all.insert(all.end(), args.begin(), args.end());
  Vardent::testing::Server load(dir.Path(), all, MDS_LOAD_BINARY);
  const int status = load.Wait();
  return {status, load.Out()};
}

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // from the start when there is one line
}

TEST(MdsLoadTest, SucceedsOnlyWhenNoRequestFailed) {
  const std::string count = "--count=" + std::to_string(kRequests);
  {
    SoloServer solo;
    solo.Start();
    const LoadRun run = Load(solo.Port(), {count, "--changes=50"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(LastLine(run.out), "failed: 0") << run.out;
  }
  // A group of two whose peer never answers stays Initial and refuses
  // every change.
  SoloServer lonely;
  const std::string config = lonely.Dir().Path() + "/config.xml";
  std::string text = Vardent::testing::ReadFile(config);
  const std::string own = "<Item>127.0.0.1:" + std::to_string(lonely.Port()) + "</Item>";
  const size_t at = text.find(own);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(
      at + own.size(),
      "<Item>127.0.0.1:" + std::to_string(Network::testing::UnusedLoopbackPort()) + "</Item>");
  std::ofstream(config) << text;
  constexpr uint8_t kInitial = 0;
  lonely.Start(nullptr, kInitial);
  const LoadRun run = Load(lonely.Port(), {count, "--changes=100"});
  EXPECT_EQ(run.status, kRequestsFailed) << run.out;
  EXPECT_EQ(LastLine(run.out), "failed: " + std::to_string(kRequests) +
                                   " (0x980097: " + std::to_string(kRequests) + ")")
      << run.out;
}

}  // namespace
}  // namespace Vardent::Tools
