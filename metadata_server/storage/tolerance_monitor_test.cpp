// The tolerance monitor: priorities and data at risk, the choice of the next
// fragment, the delay table and immediate restorations, with a set clock.
#include "metadata_server/storage/tolerance_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/database/garbage_heap.h"
#include "metadata_server/storage/server.h"
#include "statistics/statistic_test_util.h"

namespace Vardent {
namespace {

using StatisticLib::testing::ManualStatistic;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

int64_t now_ns = 0;
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(now_ns)); }

class ToleranceMonitorTest : public ::testing::Test {
 protected:
  ToleranceMonitorTest() {
    now_ns = 0;
    statistics_.LoadConfiguration(*StatisticLib::testing::ServiceSection(
        StatisticLib::testing::StatisticSection(dump_, 10, "<Last/>")));
    statistics_.SetRunning(true);
    for (int i = 0; i < 16; ++i) {
      servers_.push_back(std::make_unique<Server>(0, "s" + std::to_string(i) + ":1"));
    }
    monitor_ = std::make_unique<ToleranceMonitor>(garbage_);
    monitor_->SetClock(&TestNow);
  }

  // An entry of N, Q, K and size S whose first `present` slots are held.
  FragmentChunks& Entry(uint8_t n, uint8_t q, uint8_t k, uint32_t size, uint8_t present) {
    entries_.push_back(std::make_unique<FragmentChunks>(true, n, q, k, size));
    Hold(*entries_.back(), present);
    return *entries_.back();
  }
  void Hold(FragmentChunks& entry, uint8_t present) {
    for (uint8_t i = 0; i < FragmentChunks::kMaxHolders; ++i) {
      entry.SetServer(i, i < present ? servers_[i].get() : nullptr);
    }
  }
  int8_t Priority(FragmentChunks const& entry) {
    int8_t priority = 0;
    int64_t time = 0;
    EXPECT_TRUE(monitor_->GetMark(entry, priority, time));
    return priority;
  }
  int64_t Time(FragmentChunks const& entry) {
    int8_t priority = 0;
    int64_t time = 0;
    EXPECT_TRUE(monitor_->GetMark(entry, priority, time));
    return time;
  }
  bool Monitored(FragmentChunks const& entry) {
    int8_t priority = 0;
    int64_t time = 0;
    return monitor_->GetMark(entry, priority, time);
  }
  // The monitor's flows that are not 0, one "name=value" a line, by name.
  std::string Flows() {
    return StatisticLib::testing::DumpedLines(
        statistics_, Clock::time_point(std::chrono::seconds(10 * ++passes_)), dump_,
        [](std::string const& line) {
          return line.find("DataLost=") != std::string::npos ||
                 line.rfind("IncompleteFragments<", 0) == 0;
        });
  }

  testing::TempDir dir_;
  std::string const dump_ = dir_ / "stats.txt";
  ManualStatistic statistics_;
  int passes_ = 0;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<FragmentChunks>> entries_;
  GarbageHeap garbage_;
  std::unique_ptr<ToleranceMonitor> monitor_;
};

TEST_F(ToleranceMonitorTest, PrioritiesAndDataAtRisk) {
  struct Case {
    const char* name;
    uint8_t n, q, k, present;
    int priority;       // 99: not monitored
    std::string flows;  // what this fragment alone adds
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no redundancy left", 4, 3, 2, 2, 1,
       "IncompleteFragments<2>=1\nPartialDataLost=500\nRedundantDataLost=500\n"},
      {"one chunk of redundancy", 4, 3, 2, 3, 2, "IncompleteFragments<3>=1\nRedundantDataLost=500\n"},
      {"lost", 4, 3, 2, 1, -1, "IncompleteFragments<1>=1\nTotalDataLost=1000\n"},
      {"complete", 4, 3, 2, 4, 99, ""},
      {"N = 16 with 15 present", 16, 16, 4, 15, 12, "IncompleteFragments<15>=1\nPartialDataLost=250\n"},
      {"N above 16 counts as 16", 20, 20, 18, 15, -3, "IncompleteFragments<15>=1\nTotalDataLost=1000\n"},
      {"N above 16, all 16 held", 20, 20, 2, 16, 99, ""},
      {"K 0 divides as 1", 4, 3, 0, 2, 3,
       "IncompleteFragments<2>=1\nPartialDataLost=1000\nRedundantDataLost=1000\n"},
      {"a K beyond the int8 range", 4, 4, 200, 0, -128, "IncompleteFragments<0>=1\nTotalDataLost=1000\n"},
      {"K 0 with every slot but one", 16, 16, 0, 15, 15, "IncompleteFragments<15>=1\nPartialDataLost=1000\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentChunks& entry = Entry(c.n, c.q, c.k, 1000, c.present);
    monitor_->Update(7, entry);
    EXPECT_EQ(Flows(), c.flows);
    if (c.priority == 99) {
      EXPECT_FALSE(Monitored(entry));
    } else {
      EXPECT_EQ(Priority(entry), c.priority);
    }
    monitor_->Remove(entry);
    EXPECT_EQ(monitor_->Size(), 0u);
  }
  EXPECT_EQ(Flows(), "");
}

TEST_F(ToleranceMonitorTest, BulkMarksPostTheirAmountsWhenTheBulkEnds) {
  FragmentChunks& a = Entry(4, 3, 2, 1000, 2);
  FragmentChunks& b = Entry(4, 3, 2, 300, 1);
  monitor_->Reserve(5000);  // room made at once holds the marks as well
  monitor_->Update(1, a);
  monitor_->SetBulk(true);
  monitor_->Update(2, b);
  Hold(a, 3);
  monitor_->Update(1, a);
  EXPECT_EQ(Flows(), "IncompleteFragments<2>=1\nPartialDataLost=500\nRedundantDataLost=500\n");
  monitor_->SetBulk(false);
  EXPECT_EQ(Flows(),
            "IncompleteFragments<1>=1\nIncompleteFragments<3>=1\n"
            "RedundantDataLost=500\nTotalDataLost=300\n");

  // A clear amid a bulk hands back only what was posted.
  monitor_->SetBulk(true);
  Hold(b, 2);
  monitor_->Update(2, b);
  monitor_->Clear();
  monitor_->SetBulk(false);
  EXPECT_EQ(Flows(), "");
  monitor_->SetBulk(true);
  monitor_->Update(2, b);
  monitor_ = nullptr;  // the destructor too
  EXPECT_EQ(Flows(), "");
}

TEST_F(ToleranceMonitorTest, UpdatesReplaceTheAmountsAndKeepTheTime) {
  FragmentChunks& a = Entry(4, 3, 2, 1000, 2);
  FragmentChunks& b = Entry(4, 3, 2, 300, 1);
  monitor_->Update(1, a);
  now_ns = 5 * kSecond;
  monitor_->Update(2, b);
  EXPECT_EQ(Flows(),
            "IncompleteFragments<1>=1\nIncompleteFragments<2>=1\nPartialDataLost=500\n"
            "RedundantDataLost=500\nTotalDataLost=300\n");

  now_ns = 9 * kSecond;
  Hold(a, 3);
  a.physicalSize = 2000;  // counted anew at the next update only
  monitor_->Update(1, a);
  EXPECT_EQ(Priority(a), 2);
  EXPECT_EQ(Time(a), 0);
  EXPECT_EQ(Flows(),
            "IncompleteFragments<1>=1\nIncompleteFragments<3>=1\n"
            "RedundantDataLost=1000\nTotalDataLost=300\n");

  // N and Q rewritten: the same holders, other amounts.
  a.wanted = 6;
  monitor_->Update(1, a);
  EXPECT_EQ(Flows(),
            "IncompleteFragments<1>=1\nIncompleteFragments<3>=1\n"
            "RedundantDataLost=3000\nTotalDataLost=300\n");

  Hold(a, 6);
  monitor_->Update(1, a);  // complete: no longer monitored
  EXPECT_FALSE(Monitored(a));
  monitor_->Update(1, a);  // nor is a complete one that is not
  EXPECT_EQ(monitor_->Size(), 1u);
  monitor_->Clear();
  EXPECT_EQ(monitor_->Size(), 0u);
  EXPECT_EQ(Flows(), "");
  monitor_->Update(2, b);  // a fresh mark after a clear
  EXPECT_EQ(Time(b), 9 * kSecond);
  monitor_ = nullptr;  // the destructor hands back what the marks added
  EXPECT_EQ(Flows(), "");
}

TEST_F(ToleranceMonitorTest, SetDelays) {
  using Table = std::array<int64_t, ToleranceMonitor::kPriorities>;
  Table all_seconds;
  all_seconds.fill(kSecond);
  EXPECT_EQ(monitor_->GetDelays(), all_seconds);  // before any configuration
  monitor_->SetDelays({});
  EXPECT_EQ(monitor_->GetDelays(), all_seconds);

  monitor_->SetDelays({9});
  Table single;
  single.fill(9);
  single[0] = 4;
  EXPECT_EQ(monitor_->GetDelays(), single);

  monitor_->SetDelays({10, 20, 30});
  Table three;
  three.fill(30);
  three[0] = 5;
  three[1] = 10;
  three[2] = 20;
  EXPECT_EQ(monitor_->GetDelays(), three);

  std::vector<int64_t> twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<int64_t>(i + 1);
  monitor_->SetDelays(twenty);
  EXPECT_EQ(monitor_->GetDelays()[15], 15);
}

TEST_F(ToleranceMonitorTest, ProcessWaitsWhenNothingIsReady) {
  struct Case {
    const char* name;
    std::vector<int64_t> delays;
    std::vector<uint8_t> present;  // one fragment of N 4, K 2 per entry
    int64_t now;
    int64_t wait;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no marks: delay[0]", {4 * kSecond}, {}, 0, 2 * kSecond},
      {"no marks, at least a millisecond", {kMs}, {}, 0, kMs},
      {"until the first is ready", {20 * kSecond, 2 * kSecond}, {3, 2}, kSecond, kSecond},
      {"at most delay[0]", {20 * kSecond, 2 * kSecond}, {2}, kSecond, 10 * kSecond},
      {"at least 100 ms", {20 * kSecond, 2 * kSecond}, {3}, 1990 * kMs, 100 * kMs},
      {"delay[0] below 100 ms wins", {60 * kMs, 10 * kSecond}, {2}, 0, 30 * kMs},
      {"all marks negative", {4 * kSecond}, {1, 0}, 0, 2 * kSecond},
      {"a ready time beyond the clock's range", {std::numeric_limits<int64_t>::max()}, {2},
       kSecond, std::numeric_limits<int64_t>::max() / 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_->Clear();
    monitor_->SetDelays(c.delays);
    now_ns = 0;
    for (uint8_t present : c.present) monitor_->Update(present, Entry(4, 4, 2, 100, present));
    now_ns = c.now;
    EXPECT_EQ(monitor_->Process(), c.wait);
    for (auto const& entry : entries_) {  // nothing tried
      if (Monitored(*entry)) {
        EXPECT_EQ(Time(*entry), 0);
      }
    }
  }
}

TEST_F(ToleranceMonitorTest, ProcessTriesTheMostUrgentReadyFragment) {
  monitor_->SetDelays({10 * kSecond, 20 * kSecond, 30 * kSecond});  // 5, 10, 20, 30, 30 ...
  FragmentChunks& lost = Entry(4, 4, 2, 100, 1);                    // priority -1
  FragmentChunks& redundant = Entry(4, 4, 2, 100, 3);               // priority 2
  FragmentChunks& older = Entry(4, 4, 2, 100, 2);                   // priority 1
  FragmentChunks& newer = Entry(4, 4, 2, 100, 2);                   // priority 1
  FragmentChunks& requested = Entry(4, 4, 2, 100, 3);               // priority 2, then 0
  monitor_->Update(1, lost);
  monitor_->Update(2, redundant);
  monitor_->Update(3, requested);
  now_ns = kSecond;
  monitor_->Update(4, older);
  now_ns = 2 * kSecond;
  monitor_->Update(5, newer);
  monitor_->RestoreImmediately(3, requested);  // too soon: priority 0 from now on
  EXPECT_EQ(Priority(requested), 0);
  EXPECT_EQ(Time(requested), 0);

  // Which one Process tried: its time became now. No server is there, so
  // every attempt fails and asks for a second.
  auto tried = [&](int64_t now) -> FragmentChunks* {
    now_ns = now;
    EXPECT_EQ(monitor_->Process(), kSecond);
    for (FragmentChunks* entry : {&lost, &redundant, &older, &newer, &requested}) {
      if (Monitored(*entry) && Time(*entry) == now) return entry;
    }
    return nullptr;
  };
  EXPECT_EQ(tried(25 * kSecond), &requested);  // priority 0 before all
  EXPECT_EQ(tried(26 * kSecond), &older);      // then the best priority, the oldest of it
  EXPECT_EQ(tried(27 * kSecond), &newer);
  EXPECT_EQ(tried(28 * kSecond), &redundant);
  EXPECT_EQ(Priority(requested), 0);
  EXPECT_EQ(tried(30 * kSecond), &requested);  // 5 s after its last attempt
  // An update gives it back its computed priority and keeps its time.
  monitor_->Update(3, requested);
  EXPECT_EQ(Priority(requested), 2);
  EXPECT_EQ(Time(requested), 30 * kSecond);
  now_ns = 30 * kSecond + kSecond / 2;
  EXPECT_EQ(monitor_->Process(), 5 * kSecond);  // delay[0] caps the 5.5 s until older is due
  monitor_->Remove(lost);
  monitor_->Remove(lost);  // unknown: ignored
  EXPECT_EQ(monitor_->Size(), 4u);
}

TEST_F(ToleranceMonitorTest, RestoreImmediately) {
  monitor_->SetDelays({10 * kSecond});  // entry 0: 5 s
  FragmentChunks& unrecoverable = Entry(4, 4, 2, 100, 1);
  FragmentChunks& complete = Entry(4, 4, 2, 100, 4);
  FragmentChunks& unknown = Entry(4, 4, 2, 100, 3);
  FragmentChunks& fragment = Entry(4, 4, 2, 100, 3);
  monitor_->Update(1, unrecoverable);
  monitor_->Update(2, complete);
  monitor_->Update(4, fragment);
  testing::LogCapture log;
  monitor_->RestoreImmediately(1, unrecoverable);
  monitor_->RestoreImmediately(2, complete);
  EXPECT_EQ(Priority(unrecoverable), -1);
  EXPECT_FALSE(Monitored(complete));
  monitor_->RestoreImmediately(3, unknown);  // incomplete, yet never updated

  now_ns = 3 * kSecond;
  monitor_->RestoreImmediately(4, fragment);  // too recent
  EXPECT_EQ(Priority(fragment), 0);
  EXPECT_EQ(Time(fragment), 0);
  monitor_->Update(4, fragment);
  now_ns = 5 * kSecond;
  monitor_->RestoreImmediately(4, fragment);  // due, but no server takes it
  EXPECT_EQ(Priority(fragment), 0);
  EXPECT_EQ(Time(fragment), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Fragment 0x3 is incomplete and not monitored!"), std::string::npos);
  EXPECT_NE(text.find("Fragment 0x4 has already tryed to restore 3 seconds ago."),
            std::string::npos);
  EXPECT_NE(text.find("Try to restore fragment 0x4."), std::string::npos);
  EXPECT_NE(text.find("Can't restore fragment 0x4 right now."), std::string::npos);
  EXPECT_NE(text.find("Fragment 0x4 now monitored with zero priority."), std::string::npos);
  EXPECT_EQ(text.find("0x1"), std::string::npos) << text;
  EXPECT_EQ(text.find("0x2"), std::string::npos) << text;
}

TEST_F(ToleranceMonitorTest, ManyMarksKeepTheirIndexAndHeapsConsistent) {
  // Enough marks to grow the table and the blocks, times out of order, some
  // removed and some moved to another priority.
  constexpr int kCount = 9000;
  monitor_->SetDelays({4 * kSecond});  // entry 0: 2 s
  std::vector<FragmentChunks*> entries;
  for (int i = 0; i < kCount; ++i) {
    now_ns = (i * 7919) % kCount;
    entries.push_back(&Entry(4, 4, 2, 10, static_cast<uint8_t>(2 + i % 2)));
    monitor_->Update(i, *entries.back());
  }
  std::vector<int> order;
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 == 0) {
      monitor_->Remove(*entries[i]);
      continue;
    }
    if (i % 3 == 1) {
      Hold(*entries[i], 2);
      monitor_->Update(i, *entries[i]);
    }
    order.push_back(i);
  }
  auto key = [&](int i) {
    return std::pair<int, int64_t>(Priority(*entries[i]), Time(*entries[i]));
  };
  std::sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  ASSERT_EQ(monitor_->Size(), order.size());
  // Every ready mark is tried once: priority 1 oldest first, then priority 2.
  now_ns = 10 * kSecond;
  size_t tried = 0;
  for (;;) {
    now_ns += 1;
    if (monitor_->Process() != kSecond) break;  // nothing was ready
    ++tried;
  }
  ASSERT_EQ(tried, order.size());
  for (size_t rank = 0; rank < order.size(); ++rank) {
    ASSERT_EQ(Time(*entries[order[rank]]), 10 * kSecond + static_cast<int64_t>(rank) + 1) << rank;
  }
}

}  // namespace
}  // namespace Vardent
