// Flows: names the filters accept or refuse, formatted names, and live objects counted from many
// threads; gauges against flows given the same updates.
#include "statistics/flow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "statistics/gauge.h"
#include "statistics/statistic_test_util.h"

namespace StatisticLib {
namespace {

using testing::ManualStatistic;
using testing::ReadFile;
using testing::ServiceSection;
using testing::StatisticSection;
using Vardent::Clock;

// Drives flows, counted objects and gauges through a statistics module and compares the resulting
// dump text. A test installs a filter with Configure, then opens the queue with SetRunning, since
// tickets pushed before that are dropped. Updates queue tickets, and Dump makes the pass that
// feeds them to the filter and reads the file back. Kept values live in the filter, so a later
// Dump under the same configuration builds on earlier ones.
class FlowTest : public ::testing::Test {
 protected:
  void Configure(const std::string& filter) {
    module_.LoadConfiguration(*ServiceSection(StatisticSection(file_, 1, filter)));
  }
  // Takes every queued ticket and writes a dump.
  std::string Dump() {
    // Each call moves the pass time about an hour further on, well past the one-second DumpPeriod,
    // so a dump is due even when calls follow at once.
    EXPECT_TRUE(module_.RunPass(Clock::now() + std::chrono::hours(++dumps_)));
    return testing::WithoutTimestamp(ReadFile(file_));
  }

  Vardent::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string file_ = dir_ / "stats.txt";
  ManualStatistic module_;
  int dumps_ = 0;
};

TEST_F(FlowTest, AcceptedAndRefusedNames) {
  struct Case {
    const char* filter;
    const char* dump;
  };
  // Each flow ends at 1 + 5 - 3 = 3. Renamed to All, the four flows share one value, still 3 and
  // not 12, because each flow's Set overwrites what the one before left. NotEqual keeps the dump's
  // own Timestamp ticket out of that value. In the last case the bracketed name takes a branch
  // without a Last and leaves no line.
  const Case cases[] = {
      {"<Chain><Contains>Frag</Contains><Last/></Chain>",
       "Fragments=3\nIncompleteFragments<4>=3\n"},
      {"<Chain><NotContains>Frag</NotContains><Last/></Chain>", "Files=3\nState[10.0.0.1:7]=3\n"},
      {"<Chain><Equal>Files</Equal><Last/></Chain>", "Files=3\n"},
      {"<Chain><NotEqual>Timestamp</NotEqual><Rename>All</Rename><Last/></Chain>", "All=3\n"},
      {"<Select><If><Contains>[</Contains></If><Then><Rename>Servers</Rename></Then>"
       "<Else><Last/></Else></Select>",
       "Files=3\nFragments=3\nIncompleteFragments<4>=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Must precede the flows below: a flow keeps its first verdict for life.
    Configure(c.filter);
    module_.SetRunning(true);
    Flow files("Files");
    const auto fragments = MakeFlow("Fragments");
    Flow incomplete("IncompleteFragments<%1%>", 4u);
    Flow state("State[%1%]", std::string("10.0.0.1:7"));
    EXPECT_EQ(incomplete.GetName(), "IncompleteFragments<4>");
    EXPECT_EQ(state.GetName(), "State[10.0.0.1:7]");
    for (Flow* flow : {&files, fragments.get(), &incomplete, &state}) {
      flow->Set(1);
      flow->Add(5);
      flow->Subtract(3);
    }
    EXPECT_EQ(Dump(), c.dump);
    EXPECT_EQ(files.GetName(), "Files");  // a Rename renames only the tickets
  }
}

TEST_F(FlowTest, CountedWithoutFlowCountsNothing) {
  Configure("<Last/>");
  module_.SetRunning(true);
  { const Counted nothing(nullptr, 5); }
  { const CountedT<std::string> text(nullptr, 1, "abc"); }
  EXPECT_EQ(Dump(), "");
}

TEST_F(FlowTest, CountedFromManyThreadsNeverDrifts) {
  // Made before the configuration, so the threads race to take its verdict.
  const auto live = MakeFlow("Live");
  Configure("<Chain><Equal>Live</Equal><Last/></Chain>");
  module_.SetRunning(true);

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kKept = 10;
  // Sized before the threads start, so each one appends to its own inner vector while the outer
  // one stays put.
  std::vector<std::vector<std::unique_ptr<CountedT<std::string>>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&live, &mine = kept[t]] {
      for (int round = 0; round < kRounds; ++round) {
        const CountedT<std::string> passing(live, 1, "passing");
        const Counted two(live, 2);
      }
      for (int k = 0; k < kKept; ++k) {
        mine.push_back(std::make_unique<CountedT<std::string>>(live, 1, "kept"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each round adds 3 and takes 3 back in whatever order the threads interleave, leaving 8 * 10 =
  // 80.
  EXPECT_EQ(Dump(), "Live=" + std::to_string(kThreads * kKept) + "\n");
  kept.clear();
  EXPECT_EQ(Dump(), "Live=0\n");
}

TEST_F(FlowTest, GaugeDumpsWhatAFlowWithTheSameUpdatesDumps) {
  Configure(
      "<Split><Chain><Contains>Last</Contains><Last/></Chain>"
      "<Chain><Contains>Delta</Contains><Delta/></Chain></Split>");
  module_.SetRunning(true);
  Flow flow_last("FlowLast");
  Flow flow_delta("FlowDelta");
  Gauge gauge_last("GaugeLast");
  Gauge gauge_delta("GaugeDelta");
  const auto both = [&](auto update) {
    update(flow_last, gauge_last);
    update(flow_delta, gauge_delta);
  };
  // The Last's lines, then the Delta's.
  const auto dumped = [&](int64_t last, int64_t delta, const std::string& gone = "") {
    return "FlowLast=" + std::to_string(last) + "\nGaugeLast=" + std::to_string(last) + "\n" +
           gone + "FlowDelta=" + std::to_string(delta) + "\nGaugeDelta=" + std::to_string(delta) +
           "\n";
  };
  both([](auto& s, auto& g) {
    s.Set(7);
    g.Set(7);
  });
  both([](auto& s, auto& g) {
    s.Add(5);
    g.Add(5);
  });
  EXPECT_EQ(Dump(), dumped(12, 12));
  // No update since: the kept values stand.
  EXPECT_EQ(Dump(), dumped(12, 0));
  both([](auto& s, auto& g) {
    s.Add(-2);
    g.Add(-2);
  });
  both([](auto& s, auto& g) {
    s.Set(4);
    g.Set(4);
  });
  // Delta counts from the previous dump: 12 - 2 = 10, then set to 4, gives 4 - 12 = -8. The gauge
  // gets there with one posted set instead of two tickets.
  EXPECT_EQ(Dump(), dumped(4, -8));
  {
    // Updated and gone before the next pass: the update still counts.
    Gauge gone("GaugeLastGone");
    gone.Set(3);
  }
  EXPECT_EQ(Dump(), dumped(4, 0, "GaugeLastGone=3\n"));
}

TEST_F(FlowTest, GaugeUpdatedDuringPassesEndsAtItsLastValue) {
  Configure("<Last/>");
  module_.SetRunning(true);
  Gauge gauge("Gauge");
  constexpr int64_t kUpdates = 20000;
  std::thread updater([&gauge] {
    for (int64_t i = 1; i <= kUpdates; ++i) gauge.Set(i);
  });
  for (int pass = 0; pass < 20; ++pass) Dump();
  updater.join();
  // The flag is raised after the value is stored, so the final update was posted by an earlier
  // pass or is by this one.
  EXPECT_EQ(Dump(), "Gauge=" + std::to_string(kUpdates) + "\n");
}

}  // namespace
}  // namespace StatisticLib
