// The disk monitor: its configuration table, tracked files across reloads and
// a server disabled by a disk it rates too slow.
#include "metadata_server/health/disk_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "common/thread_pool.h"
#include "common/tracked_file.h"
#include "common/wait_test_util.h"
#include "metadata_server/health/disk_health_test_util.h"
#include "metadata_server/health/node_health_monitor.h"
#include "metadata_server/redundancy/redundancy.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

using StatisticLib::testing::ServiceSection;
using testing::ErrorOf;
using testing::TextHas;

// Drives the disk monitor with XML sections and real temporary files, and tells accountants apart
// by pointer. The first test runs a table of sections against an already installed monitor, the
// second counts which accountant sees the writes of files opened before and after a reload, and
// the third follows a slow disk from a file write through the thread pool to the disable call. The
// XML fragments and the two lookup helpers below are shared by the tests.
constexpr unsigned kCheckError = 0x9801FF;
constexpr unsigned kNoSuchTag = 0x98001B;

std::string Diagnostics(const std::string& content) {
  return "<DisksDiagnostics>" + content + "</DisksDiagnostics>";
}

// The four plain numbers all differ, so a key stored in the wrong field shows up when the settings
// are compared.
const std::string kPeriod = "<ControlPeriod><Seconds>5</Seconds></ControlPeriod>";
const std::string kCount = "<ControlPeriodsCount>3</ControlPeriodsCount>";
const std::string kRating = "<RatingThreshold>4</RatingThreshold>";
const std::string kMeta = "<MetaOperationThreshold>5</MetaOperationThreshold>";
const std::string kRate = "<RWRateThreshold>6</RWRateThreshold>";

// Null for the null accountant as well as for an empty pointer. The result is borrowed and lives
// only as long as `accountant`.
NodeHealthMonitor* AsMonitor(const std::shared_ptr<Schedule::StatisticsAccountant>& accountant) {
  return dynamic_cast<NodeHealthMonitor*>(accountant.get());
}

TEST(DiskMonitorTest, Configuration) {
  struct Case {
    const char* name;
    std::string content;  // of the service section
    unsigned code;        // 0: accepted
    std::string message;  // of the refusal
  };
  // Sections are read key by key in a fixed order and the first failure is thrown, so a row with
  // two faults also pins that order. A missing key and a refused value carry different codes,
  // while a duration that cannot be parsed shares the code of a refused value.
  const std::vector<Case> cases = {
      {"every key", Diagnostics(kPeriod + kCount + kRating + kMeta + kRate), 0, ""},
      {"no section", "", 0, ""},
      {"no ControlPeriod, fails before the refused number",
       Diagnostics(kCount + "<RatingThreshold>0</RatingThreshold>" + kMeta + kRate), kNoSuchTag,
       "No such tag name: ControlPeriod."},
      {"no ControlPeriodsCount", Diagnostics(kPeriod + kRating + kMeta + kRate), kNoSuchTag,
       "No such tag name: ControlPeriodsCount."},
      {"no RatingThreshold", Diagnostics(kPeriod + kCount + kMeta + kRate), kNoSuchTag,
       "No such tag name: RatingThreshold."},
      {"no MetaOperationThreshold", Diagnostics(kPeriod + kCount + kRating + kRate), kNoSuchTag,
       "No such tag name: MetaOperationThreshold."},
      {"no RWRateThreshold", Diagnostics(kPeriod + kCount + kRating + kMeta), kNoSuchTag,
       "No such tag name: RWRateThreshold."},
      {"RatingThreshold 0",
       Diagnostics(kPeriod + kCount + "<RatingThreshold>0</RatingThreshold>" + kMeta + kRate),
       kCheckError, "(Do) The check parameter RatingThreshold ended with error."},
      {"two refused, the first read is reported",
       Diagnostics(kPeriod + "<ControlPeriodsCount>0</ControlPeriodsCount>" + kRating + kMeta +
                   "<RWRateThreshold>0</RWRateThreshold>"),
       kCheckError, "(Do) The check parameter ControlPeriodsCount ended with error."},
      {"ControlPeriod 0",
       Diagnostics("<ControlPeriod><Seconds>0</Seconds></ControlPeriod>" + kCount + kRating +
                   kMeta + kRate),
       kCheckError, "(Do) The check parameter ControlPeriod ended with error."},
      {"ControlPeriod negative",
       Diagnostics("<ControlPeriod><Seconds>-1</Seconds></ControlPeriod>" + kCount + kRating +
                   kMeta + kRate),
       kCheckError, "(Do) The check parameter ControlPeriod ended with error."},
      {"ControlPeriod without unit",
       Diagnostics("<ControlPeriod>5</ControlPeriod>" + kCount + kRating + kMeta + kRate),
       kCheckError, "Invalid duration period"},
  };
  DiskMonitor monitor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an installed monitor, which a refusal keeps.
    monitor.LoadConfiguration(*ServiceSection(Diagnostics(
        "<ControlPeriod><Seconds>1</Seconds></ControlPeriod>" + kCount + kRating + kMeta + kRate)));
    // Holding the old accountant keeps its address in use, so the pointer comparisons below cannot
    // be fooled by a new object allocated in the same place.
    const auto previous = monitor.GetAccountant();
    // Without an installed node health monitor the row could not show that a refusal keeps one, so
    // the test ends here.
    ASSERT_NE(AsMonitor(previous), nullptr);
    const auto section = ServiceSection(c.content);
    if (c.code != 0) {
      const Error error = ErrorOf([&] { monitor.UpdateConfiguration(*section); });
      EXPECT_EQ(error.GetCode(), c.code);
      EXPECT_TRUE(TextHas(error, c.message));
      if (c.code == kCheckError) {
        EXPECT_TRUE(TextHas(error, "common/xmlloader"));
      }
      // The same pointer, not just equal settings: the new accountant is installed only after the
      // whole section has been read.
      EXPECT_EQ(monitor.GetAccountant(), previous);
      continue;
    }
    monitor.UpdateConfiguration(*section);
    const auto accountant = monitor.GetAccountant();
    EXPECT_NE(accountant, previous);
    // Leaving the section out is accepted and replaces the running monitor with the null
    // accountant.
    if (c.content.empty()) {
      EXPECT_NE(dynamic_cast<Schedule::NullStatisticsAccountant*>(accountant.get()), nullptr);
    } else {
      const NodeHealthMonitor* installed = AsMonitor(accountant);
      ASSERT_NE(installed, nullptr);
      EXPECT_EQ(installed->GetName(), "");
      const NodeHealthSettings& settings = installed->GetSettings();
      // The starting section had 1 second, so 5 proves that the settings come from this row and
      // not from the monitor before it.
      EXPECT_EQ(settings.ControlPeriod, std::chrono::seconds(5));
      EXPECT_EQ(settings.ControlPeriodsCount, 3u);
      EXPECT_EQ(settings.RatingThreshold, 4u);
      EXPECT_EQ(settings.MetaOperationThreshold, 5u);
      EXPECT_EQ(settings.RWRateThreshold, 6u);
    }
  }
}

// The number of writes the period of `accountant` has seen finish.
uint64_t Writes(const std::shared_ptr<Schedule::StatisticsAccountant>& accountant) {
  // Kept in a local because `found` points into it. The accountant must be a node health monitor,
  // since the cast result is used unchecked. An operation that has not finished yet has no entry
  // and counts as 0.
  const auto period = AsMonitor(accountant)->GetCurrentPeriod();
  const auto found = period.per_operation.find("FileWrite");
  return found == period.per_operation.end() ? 0 : found->second.count;
}

TEST(DiskMonitorTest, FilesKeepTheirAccountantAcrossReloads) {
  testing::TempDir dir;
  const auto open = [&dir](const char* name) {
    return std::make_shared<LinuxFile>(dir / name, O_RDWR | O_CREAT);
  };
  const std::string data(4096, 'x');
  const ConstBuffer block(data.data(), data.size());
  // An hour of busy time is far more than these few writes take, so no period ends during the test
  // and the counts are not split between periods.
  const auto section = ServiceSection(Diagnostics(
      "<ControlPeriod><Hours>1</Hours></ControlPeriod>" + kCount + kRating + kMeta + kRate));

  DiskMonitor monitor;
  monitor.LoadConfiguration(*ServiceSection(""));
  const auto untimed = monitor.MakeTrackedFile(open("untimed"));
  EXPECT_NE(dynamic_cast<TrackedFile*>(untimed.get()), nullptr);  // wrapped all the same

  monitor.UpdateConfiguration(*section);
  auto old_monitor = monitor.GetAccountant();
  auto before = monitor.MakeTrackedFile(open("before"));
  // Started on the old monitor and left running across the reload, to show that a timer reports to
  // the accountant that created it.
  auto running = old_monitor->CreateTimer({"FileWrite", Schedule::kTaskKindDataTransfer});

  monitor.UpdateConfiguration(*section);
  const auto new_monitor = monitor.GetAccountant();
  ASSERT_NE(new_monitor, old_monitor);
  const auto after = monitor.MakeTrackedFile(open("after"));
  // The old monitor gets one write from `before` and one more when `running` is destroyed; the new
  // one gets the two from `after`. The write to `untimed` goes to the null accountant and must
  // change neither count.
  before->Write(0, block);
  after->Write(0, block);
  after->Write(4096, block);
  running.reset();
  untimed->Write(0, block);

  EXPECT_EQ(Writes(old_monitor), 2u);  // the old file's write and the running timer
  EXPECT_EQ(Writes(new_monitor), 2u);

  // Only its files keep the replaced monitor alive.
  const std::weak_ptr<Schedule::StatisticsAccountant> replaced = old_monitor;
  // With the test's own pointer gone and the timer already ended, `before` holds the last
  // reference. The reload that follows shows that the disk monitor holds none.
  old_monitor.reset();
  monitor.UpdateConfiguration(*ServiceSection(""));
  EXPECT_FALSE(replaced.expired());
  before.reset();
  EXPECT_TRUE(replaced.expired());
}

// A disk that can never reach the rating disables the server once, through
// the pool, and says so.
TEST(DiskMonitorTest, LowPerformanceDisablesTheServer) {
  // Declared first so that it is destroyed last: the monitor made below logs and publishes into
  // it.
  testing::DiskHealthOutputs outputs;
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("<ThreadCount>2</ThreadCount>"));
  pool.Start();
  Redundancy redundancy;
  // A low disk is reported through the wired role, so the disable call reaches this object and can
  // be counted.
  testing::ScopedServerRole redundancy_wired{&redundancy};
  DiskMonitor monitor;
  // A period fails unless its rating is above the threshold, and no rating can exceed the largest
  // 64-bit value. With a count of 1, the first period of 100 microseconds busy time is enough to
  // trigger the reaction.
  monitor.LoadConfiguration(
      *ServiceSection(Diagnostics("<ControlPeriod><Microseconds>100</Microseconds></ControlPeriod>"
                                  "<ControlPeriodsCount>1</ControlPeriodsCount>"
                                  "<RatingThreshold>18446744073709551615</RatingThreshold>" +
                                  kMeta + kRate)));
  testing::TempDir dir;
  const auto file =
      monitor.MakeTrackedFile(std::make_shared<LinuxFile>(dir / "journal", O_RDWR | O_CREAT));
  const std::string data(4096, 'x');
  // Writing inside the condition matters: only file operations add busy time, so waiting alone
  // would never end a period. Polling is needed because the disable runs on a pool thread.
  EXPECT_TRUE(testing::WaitFor([&] {
    file->Write(0, ConstBuffer(data.data(), data.size()));
    return redundancy.GetDisableCalls() > 0;
  }));
  // Later periods are no longer rated.
  for (int i = 0; i < 100; ++i) file->Write(0, ConstBuffer(data.data(), data.size()));
  // Stopped before the final count is read, as the disable calls are made on the pool's threads.
  pool.Stop();
  EXPECT_EQ(redundancy.GetDisableCalls(), 1u);

  const auto lines = outputs.TakeLogLines();
  // Matches part of a line, so text that the writer puts around the message does not matter.
  const auto has = [&lines](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("!!!!; DiskMonitor: Low disk performance."));
  EXPECT_TRUE(has("NodeHealthMonitor '': The node is being switched off"));
}

}  // namespace
}  // namespace Vardent
