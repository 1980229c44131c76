// The statistics the namespace handlers keep: records, fragments and their
// physical sizes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/file_test_util.h"
#include "metadata_server/database/database.h"
#include "statistics/statistic_test_util.h"

namespace Vardent {
namespace {

using StatisticLib::testing::ManualStatistic;
using StatisticLib::testing::WithoutTimestamp;

TEST(DatabaseStatisticsTest, FilesFragmentsAndTheirSizes) {
  testing::TempDir dir;
  const std::string file = dir / "stats.txt";
  ManualStatistic statistics;
  statistics.LoadConfiguration(*StatisticLib::testing::ServiceSection(
      StatisticLib::testing::StatisticSection(file, 10, "<Last/>")));
  statistics.SetRunning(true);
  // Counts on through both rounds, so each dump gets a time 10 seconds after the one before, which
  // is the interval configured above.
  int pass = 0;
  auto dump = [&] {
    EXPECT_TRUE(statistics.RunPass(Clock::time_point(std::chrono::seconds(10 * ++pass))));
    // Only the three of the handlers; other parts keep their own.
    std::istringstream lines(WithoutTimestamp(testing::ReadFile(file)));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      // The equals sign belongs to the name: without it "Files" would also match the line of
      // FilesSize.
      for (const char* name : {"Files=", "FilesSize=", "Fragments="}) {
        if (line.rfind(name, 0) == 0) kept += line + "\n";
      }
    }
    return kept;
  };

  // Changes made in bulk post their statistics when the bulk ends, with the
  // same outcome.
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "in bulk" : "one by one");
    // Each round has a new database but shares the statistics. The first round ends with Files=1,
    // yet the second expects the same figures from the start, so nothing may carry over.
    auto database = std::make_unique<Database>();
    // The bulk is closed before the caller dumps, since the figures are posted only then.
    const auto changes = [&](const std::function<void()>& make) {
      if (bulk) database->SetBulkChanges(true);
      make();
      if (bulk) database->SetBulkChanges(false);
    };
    changes([&] {
      database->MakeDir(1, "d");
      database->SetFragment({.time = 2,
                             .path = "f",
                             .isMaster = true,
                             .newId = 1,
                             .physicalSize = 500,
                             .size = 1000,
                             .n = 3,
                             .k = 2,
                             .q = 3,
                             .fragmentSize = 4096});
      database->SetFragment({.time = 3,
                             .path = "f",
                             .isMaster = true,
                             .index = 1,
                             .newId = 2,
                             .physicalSize = 300,
                             .size = 5000,
                             .n = 3,
                             .k = 2,
                             .q = 3,
                             .fragmentSize = 4096});
      // The clone adds a record but no fragment, so the sizes stay at 500 + 300 = 800. The
      // directory counts as a record: d, f and g make 3. The logical size of 5000 plays no part.
      database->CloneFile(4, "f", "g");
    });
    EXPECT_EQ(dump(), "Files=3\nFilesSize=800\nFragments=2\n");
    changes([&] {
      // Dropping "f" frees nothing, as "g" still refers to both fragments.
      database->DropFile(5, "f", 0, true);
      // Fragment 1 is written again under its own ID. The 700 replaces its former 500 even though
      // `relative` is set, giving 700 + 300 = 1000; adding it would give 1500.
      database->SetFragment({.time = 6,
                             .path = "g",
                             .isMaster = true,
                             .newId = 1,
                             .oldId = 1,
                             .physicalSize = 700,
                             .relative = true,
                             .n = 3,
                             .k = 2,
                             .q = 3,
                             .fragmentSize = 4096});
    });
    EXPECT_EQ(dump(), "Files=2\nFilesSize=1000\nFragments=2\n");
    // The last reference to both fragments goes with "g", so their count and size fall to zero;
    // the directory remains as the one record.
    changes([&] { database->DropFile(7, "g", 0, true); });
    EXPECT_EQ(dump(), "Files=1\nFilesSize=0\nFragments=0\n");
  }
}

}  // namespace
}  // namespace Vardent
