// mds_load, the executable in a child process, against a Solo server and a
// server that refuses every change: its exit status, its last line and the
// outcome of each change it writes on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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
  std::string outcomes;  // the file, when `withOutcomes`
};

// mds_load with `args` against the server on `port`, to its end.
LoadRun Load(uint16_t port, const std::vector<std::string>& args, bool withOutcomes = false) {
  Vardent::testing::TempDir dir;
  const std::string outcomes = dir.Path() + "/outcomes";
  std::vector<std::string> all = {"--port=" + std::to_string(port), "--prefix=load"};
  if (withOutcomes) all.push_back("--outcomes=" + outcomes);
  all.insert(all.end(), args.begin(), args.end());
  Vardent::testing::Server load(dir.Path(), all, MDS_LOAD_BINARY);
  const int status = load.Wait();
  return {status, load.Out(), withOutcomes ? Vardent::testing::ReadFile(outcomes) : ""};
}

// A group of two whose peer never answers: it stays Initial and refuses
// every change.
void StartLonely(SoloServer& lonely) {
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
}

// The names the lines of an outcomes file worked on (a rename's new name
// left out); every line must be a change answered with `code`.
std::set<std::string> NamesWithCode(const std::string& outcomes, const std::string& code) {
  static const std::set<std::string> kChanges = {"create", "set-fragment", "rename", "drop",
                                                 "mkdir"};
  std::set<std::string> names;
  std::istringstream lines(outcomes);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string got, change, name, target, more;
    words >> got >> change >> name >> target >> more;
    EXPECT_EQ(got, code) << line;
    EXPECT_TRUE(kChanges.contains(change)) << line;
    EXPECT_EQ(name.rfind("load/c", 0), 0u) << line;
    EXPECT_EQ(target.empty(), change != "rename") << line;
    EXPECT_EQ(more, "") << line;
    names.insert(name);
  }
  return names;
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
  SoloServer lonely;
  ASSERT_NO_FATAL_FAILURE(StartLonely(lonely));
  const LoadRun run = Load(lonely.Port(), {count, "--changes=100"});
  EXPECT_EQ(run.status, kRequestsFailed) << run.out;
  EXPECT_EQ(LastLine(run.out), "failed: " + std::to_string(kRequests) +
                                   " (0x980097: " + std::to_string(kRequests) + ")")
      << run.out;
}

// A line per change, in the order of the answers: every change of a Solo
// server acknowledged, every one of a server that refuses them refused.
TEST(MdsLoadTest, WritesEachChangesOutcome) {
  const std::string count = "--count=" + std::to_string(kRequests);
  {
    SoloServer solo;
    solo.Start();
    const LoadRun run = Load(solo.Port(), {count, "--changes=100", "--connections=2"}, true);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(std::count(run.outcomes.begin(), run.outcomes.end(), '\n'), kRequests)
        << run.outcomes;
    NamesWithCode(run.outcomes, "0");
  }
  SoloServer lonely;
  ASSERT_NO_FATAL_FAILURE(StartLonely(lonely));
  const LoadRun run = Load(lonely.Port(), {count, "--changes=100", "--depth=4"}, true);
  EXPECT_EQ(run.status, kRequestsFailed) << run.out;
  EXPECT_EQ(std::count(run.outcomes.begin(), run.outcomes.end(), '\n'), kRequests) << run.outcomes;
  // Nothing was made, so every change was a create of a name of its own.
  EXPECT_EQ(NamesWithCode(run.outcomes, "0x980097").size(), static_cast<size_t>(kRequests))
      << run.outcomes;
}

// --dirs=0 leaves MkDir out of the mix, which has some otherwise.
TEST(MdsLoadTest, MakesDirectoriesUnlessTold) {
  constexpr int kChanges = 400;
  const struct {
    const char* dirs;
    bool made;
  } kCases[] = {{"--dirs=1", true}, {"--dirs=0", false}};
  SoloServer solo;
  solo.Start();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dirs);
    const LoadRun run = Load(solo.Port(),
                             {"--count=" + std::to_string(kChanges), "--changes=100", c.dirs,
                              std::string("--prefix=") + (c.made ? "with" : "without")},
                             true);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(std::count(run.outcomes.begin(), run.outcomes.end(), '\n'), kChanges);
    EXPECT_EQ(run.outcomes.find(" mkdir ") != std::string::npos, c.made) << run.outcomes;
  }
}

}  // namespace
}  // namespace Vardent::Tools
