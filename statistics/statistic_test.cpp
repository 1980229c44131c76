// The statistics module: configuration, dump passes at given times, the file's replacement and its
// thread.
#include "statistics/statistic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/exception.h"
#include "common/file_test_util.h"
#include "statistics/flow.h"
#include "statistics/statistic_test_util.h"

namespace StatisticLib {
namespace {

using std::chrono::seconds;
using testing::ManualStatistic;
using testing::ReadFile;
using testing::ServiceSection;
using testing::StatisticSection;
using testing::WithoutTimestamp;
using Vardent::Clock;

constexpr int kPeriodSeconds = 10;
constexpr Clock::duration kPeriod = seconds(kPeriodSeconds);

// The time of the nth pass that is due, counted from the monotonic clock's zero.
Clock::time_point Due(int n) { return Clock::time_point(n * kPeriod); }

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StatisticTest : public ::testing::Test {
 protected:
  void Configure(const std::string& filter) {
    module_.LoadConfiguration(*ServiceSection(StatisticSection(file_, kPeriodSeconds, filter)));
  }

  Vardent::testing::TempDir dir_;
  const std::string file_ = dir_ / "stats.txt";
  const std::string temporary_ = file_ + ".tmp";
  ManualStatistic module_;
};

TEST_F(StatisticTest, ConfigurationErrors) {
  const std::string file = "<DumpFileName>x</DumpFileName>";
  const std::string period = "<DumpPeriod><Seconds>1</Seconds></DumpPeriod>";
  const std::string check = "The check parameter DumpPeriod ended with error.";
  struct Case {
    std::string content;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"", 0x98001B, "No such tag name: Statistic."},
      {"<Statistic>" + period + "</Statistic>", 0x98001B, "No such tag name: DumpFileName."},
      {"<Statistic>" + file + "</Statistic>", 0x98001B, "No such tag name: DumpPeriod."},
      {"<Statistic>" + file + "<DumpPeriod>5</DumpPeriod></Statistic>", 0x9801FF,
       "Invalid duration period '5' specified in section DumpPeriod."},
      {"<Statistic>" + file +
           "<DumpPeriod><Milliseconds>999</Milliseconds></DumpPeriod></Statistic>",
       0x9801FF, check},
      {"<Statistic>" + file +
           "<DumpPeriod><Seconds>0</Seconds><Nanoseconds>999999999</Nanoseconds></DumpPeriod>"
           "</Statistic>",
       0x9801FF, check},
      {"<Statistic>" + file + "<DumpPeriod><Hours>-1</Hours></DumpPeriod></Statistic>", 0x9801FF,
       check},
  };
  for (const Case& c : cases) {
    const auto section = ServiceSection(c.content);
    const Vardent::Error error =
        Vardent::testing::ErrorOf([&] { module_.LoadConfiguration(*section); });
    EXPECT_EQ(error.GetCode(), c.code) << c.content;
    EXPECT_TRUE(Vardent::testing::TextHas(error, c.text)) << c.content;
    EXPECT_FALSE(Statistic::IsConfigured()) << c.content;
  }
  for (const char* accepted :
       {"<Seconds>1</Seconds>", "<Milliseconds>1000</Milliseconds>",
        "<Milliseconds>999</Milliseconds><Microseconds>1000</Microseconds>"}) {
    module_.LoadConfiguration(*ServiceSection("<Statistic>" + file + "<DumpPeriod>" + accepted +
                                              "</DumpPeriod></Statistic>"));
    EXPECT_TRUE(Statistic::IsConfigured()) << accepted;
  }
}

TEST_F(StatisticTest, DumpPassReplacesTheFile) {
  Configure(
      "<Split><Chain><Contains>Frag</Contains><Last/></Chain>"
      "<Chain><Equal>Timestamp</Equal><Last/></Chain></Split>");
  module_.SetRunning(true);
  Flow fragments("Fragments");
  Flow other("Other");
  fragments.Set(-5);
  other.Set(1);

  const int64_t before = NowMilliseconds();
  ASSERT_TRUE(module_.RunPass(Due(1)));
  const int64_t after = NowMilliseconds();
  const std::string first = ReadFile(file_);
  const std::string prefix = "Fragments=-5\nTimestamp=";
  ASSERT_EQ(first.substr(0, prefix.size()), prefix);
  const int64_t timestamp = std::stoll(first.substr(prefix.size()));
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_FALSE(std::filesystem::exists(temporary_));

  // Tickets are taken at every pass; the next dump is due a period after the last.
  std::ifstream old_reader(file_, std::ios::binary);
  fragments.Add(7);
  EXPECT_FALSE(module_.RunPass(Due(2) - std::chrono::nanoseconds(1)));
  EXPECT_EQ(ReadFile(file_), first);
  ASSERT_TRUE(module_.RunPass(Due(2)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "Fragments=2\n");
  EXPECT_FALSE(std::filesystem::exists(temporary_));

  // A reader that opened the old dump still reads all of it: the file was
  // replaced, never rewritten in place.
  std::string old_content((std::istreambuf_iterator<char>(old_reader)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(old_content, first);
}

TEST_F(StatisticTest, FailedWriteKeepsThePreviousDumpAndTheValues) {
  Configure("<Delta/>");
  module_.SetRunning(true);
  Flow flow("X");
  flow.Set(100);
  ASSERT_TRUE(module_.RunPass(Due(1)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "X=100\n");
  const std::string previous = ReadFile(file_);

  // Every write to the temporary file fails for want of space.
  ASSERT_EQ(symlink("/dev/full", temporary_.c_str()), 0);
  flow.Set(130);
  EXPECT_FALSE(module_.RunPass(Due(2)));
  ASSERT_FALSE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(ReadFile(file_), previous);
  EXPECT_FALSE(std::filesystem::is_symlink(temporary_));
  EXPECT_FALSE(std::filesystem::exists(temporary_));

  // The change the failed dump could not write is written by the next one.
  ASSERT_TRUE(module_.RunPass(Due(3)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "X=30\n");
  ASSERT_TRUE(module_.RunPass(Due(4)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "X=0\n");
}

TEST_F(StatisticTest, FailedRenameKeepsTheValues) {
  Configure("<Average/>");
  module_.SetRunning(true);
  // A directory with an entry in it cannot be replaced by the dump.
  std::filesystem::create_directories(file_ + "/entry");
  Flow flow("X");
  flow.Set(4);
  EXPECT_FALSE(module_.RunPass(Due(1)));
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  EXPECT_FALSE(std::filesystem::exists(temporary_));

  std::filesystem::remove_all(file_);
  flow.Set(6);
  ASSERT_TRUE(module_.RunPass(Due(2)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "X=10/2\n");
}

TEST_F(StatisticTest, MissingDirectoryWritesNothingUntilItExists) {
  const std::string file = dir_ / "missing/stats.txt";
  module_.LoadConfiguration(*ServiceSection(StatisticSection(file, 1, "<Last/>")));
  module_.SetRunning(true);
  Flow flow("A");
  flow.Set(1);
  EXPECT_FALSE(module_.RunPass(Due(1)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  std::filesystem::create_directory(dir_ / "missing");
  ASSERT_TRUE(module_.RunPass(Due(2)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file)), "A=1\n");
}

TEST_F(StatisticTest, WithoutRootEveryFlowIsSilent) {
  const std::string no_filter = "<Statistic><DumpFileName>" + file_ +
                                "</DumpFileName><DumpPeriod><Seconds>1</Seconds></DumpPeriod>"
                                "</Statistic>";
  module_.LoadConfiguration(*ServiceSection(no_filter));
  for (const char* filter : std::initializer_list<const char*>{nullptr, "", "<Last/><Last/>",
                                                               "<Unknown/>", "text only"}) {
    const char* what = filter == nullptr ? "no Filter element" : filter;
    if (filter != nullptr) Configure(filter);
    module_.SetRunning(true);
    Flow flow("A");
    std::string name = "A";
    EXPECT_FALSE(module_.Match(name)) << what;
    flow.Set(1);
    EXPECT_FALSE(module_.RunPass(Clock::now() + std::chrono::hours(1))) << what;
    EXPECT_FALSE(std::filesystem::exists(file_)) << what;
  }
}

TEST_F(StatisticTest, OnlyASingleFilterElementReplacesTheRoot) {
  struct Case {
    const char* filter;
    bool matches;  // whether "A" matches afterwards
  };
  const Case cases[] = {
      {"<Last/>", true},           {"", true},        {"<Last/><Last/>", true},
      {"<Equal>B</Equal>", false}, {"<Last/>", true}, {"<Unknown/>", false},
  };
  for (const Case& c : cases) {
    Configure(c.filter);
    std::string name = "A";
    EXPECT_EQ(module_.Match(name), c.matches) << c.filter;
  }
}

TEST_F(StatisticTest, FlowBuiltBeforeConfigurationTakesItsVerdictLater) {
  Flow early("A");
  module_.SetRunning(true);
  early.Set(5);  // not configured: dropped, and no verdict taken
  Configure("<Chain><Equal>A</Equal><Last/></Chain>");
  early.Add(2);  // takes the verdict and posts
  ASSERT_TRUE(module_.RunPass(Due(1)));
  EXPECT_EQ(ReadFile(file_), "A=2\n");
}

TEST_F(StatisticTest, ThreadDrainsUntilStopAndUpdatesAfterStopAreDropped) {
  Configure("<Last/>");
  Flow flow("A");
  module_.Start();
  flow.Set(1);
  module_.Stop();  // the last pass takes the ticket
  EXPECT_FALSE(Statistic::IsConfigured());
  flow.Set(2);
  ASSERT_TRUE(module_.RunPass(Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(WithoutTimestamp(ReadFile(file_)), "A=1\n");
}

}  // namespace
}  // namespace StatisticLib
