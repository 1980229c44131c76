// Binary log files written by the log writer: decoding, rotation, names, retention, failed opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "logging_lib/blg_reader_test_util.h"
#include "logging_lib/level.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/log_writer_test_util.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/wildcard.h"

namespace LoggingLib {
namespace {

namespace fs = std::filesystem;
using testing::BlgReader;
using testing::DecodedRecord;
using testing::FakeSyslog;
using testing::MakeWriter;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
const std::string kUtcName = std::string("UTC_????") + "-??" + "-??" + "_??.??.??_???.blg";

// The ".blg" files of the folder, oldest first.
std::vector<std::string> LogFiles(const std::string& dir) {
  // directory_iterator returns entries in no particular order, so the sort is what makes the
  // result oldest first. That works for names sharing one prefix, since their time parts have
  // fixed widths and run from year down to millisecond. The returned paths keep dir in front.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".blg") names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both arguments go into the settings text unescaped, so prefix must hold no markup characters,
// while more is meant to hold whole elements.
std::string BinarySettings(const std::string& prefix, const std::string& more = "") {
  return "<Binary><LogFilePrefix>" + prefix + "</LogFilePrefix>" + more + "</Binary>";
}

// Drives the writer across two rotations, then decodes every file and joins the records, so that
// one pass can check both the per-file rules and the continuity of the whole sequence.
TEST(LogFilesTest, RotatedFilesDecodeWithEveryLiteralOncePerFile) {
  TempDir dir;
  const std::string prefix = dir.Path() + "/srv-";
  auto writer = MakeWriter(BinarySettings(prefix, "<LogFileSizeLimit>1</LogFileSizeLimit>"));
  LoggingClass logger;
  const std::string payload(50000, 'p');
  constexpr int kMessages = 50;  // about 2.5 MiB
  writer->Start();
  for (int i = 0; i < kMessages; ++i) VARDENT_LOG(logger, Info, "chunk %1% %2%", i, payload);
  writer->Stop();

  const std::vector<std::string> files = LogFiles(dir.Path());
  // A file is closed at 1 MiB = 1,048,576 bytes. Twenty payloads make only 1,000,000 bytes and 21
  // make 1,050,000, so the 50 messages split into 21, 21 and 8.
  ASSERT_EQ(files.size(), 3u);
  std::vector<DecodedRecord> all;
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    EXPECT_TRUE(MatchWildcard(prefix + kUtcName, files[f]));
    const uint64_t size = fs::file_size(files[f]);
    // Closed after the record that reached the limit, never within one.
    if (f + 1 < files.size()) {
      EXPECT_GE(size, kMiB);
      // The overshoot is at most the one record that crossed the limit: its 50,000 byte payload,
      // with 1,000 bytes left for everything else in it.
      EXPECT_LT(size, kMiB + 51000);
    }
    BlgReader reader;
    const std::vector<DecodedRecord> records = reader.ReadFile(files[f]);
    ASSERT_FALSE(reader.corrupt);
    // Declared inside the loop so that the counts restart with each file: a file has to be
    // decodable without the ones before it.
    std::map<std::string, int> seen;
    for (const DecodedRecord& record : records) {
      EXPECT_FALSE(record.cut);
      // Stored in full exactly at the first use in the file.
      EXPECT_EQ(record.message.stored, seen[record.message.text]++ == 0) << record.message.text;
      all.push_back(record);
    }
  }
  // The two extra records are the starting and stopping lines, which the writer logs itself.
  ASSERT_EQ(all.size(), kMessages + 2u);
  EXPECT_EQ(all.front().message.text, "--- Logging system starting. ---");
  EXPECT_EQ(all.back().message.text, "--- Logging system stopping. ---");
  const int64_t now = static_cast<int64_t>(Vardent::GetSystemTime());
  for (size_t i = 0; i < all.size(); ++i) {
    // Numbers continue across file boundaries, so a record lost or written twice during rotation
    // would break this equality.
    EXPECT_EQ(all[i].sequence, all[0].sequence + i);
    EXPECT_NEAR(static_cast<double>(all[i].time), static_cast<double>(now), 60e6);
    if (i == 0 || i + 1 == all.size()) continue;
    EXPECT_EQ(all[i].level, Info);
    EXPECT_EQ(all[i].message.text, "chunk %1% %2%");
    // Index 0 is the starting line, so message i sits at index i + 1: all[1] holds "i32:0". The
    // reader puts the type of each value in front of it.
    EXPECT_EQ(all[i].message.values,
              (std::vector<std::string>{"i32:" + std::to_string(i - 1), "s:" + payload}));
  }
}

// Names resolve only to the millisecond, while these files follow each other much faster than that
// can be relied on to separate them. A reused name would show up as a missing file or as a file
// with more than one record.
TEST(LogFilesTest, FilesBegunInOneMillisecondGetDistinctNames) {
  TempDir dir;
  // A limit of 0 closes every file after its first record.
  auto writer =
      MakeWriter(BinarySettings(dir.Path() + "/c-", "<LogFileSizeLimit>0</LogFileSizeLimit>"));
  LoggingClass logger;
  constexpr int kMessages = 30;
  writer->Start();
  for (int i = 0; i < kMessages; ++i) VARDENT_LOG(logger, Info, "m %1%", i);
  writer->Stop();

  const std::vector<std::string> files = LogFiles(dir.Path());
  // 30 messages plus the starting and stopping lines, one file for each.
  ASSERT_EQ(files.size(), kMessages + 2u);
  std::vector<uint64_t> sequences;
  for (const std::string& file : files) {
    BlgReader reader;
    const std::vector<DecodedRecord> records = reader.ReadFile(file);
    ASSERT_FALSE(reader.corrupt);
    ASSERT_EQ(records.size(), 1u) << file;
    // Collected in name order, so the sequence numbers ascend only if sorting by name also sorts
    // by age.
    sequences.push_back(records[0].sequence);
  }
  // Names sort in the order the files were begun.
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
}

// The stream creates the file, or empties an existing one, and is closed before the resize,
// because resize_file works only on a file that exists.
void MakeFile(const std::string& path, uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);  // sparse: only the size counts
}

// Start is not called here: the files are checked as soon as MakeWriter returns, so the policy has
// to be applied while the writer is being set up.
TEST(LogFilesTest, RetentionDeletesTheOldestMatchingFiles) {
  const std::string old1 = "s-UTC_2024-01-01_00.00.00_000.blg";
  const std::string old2 = "s-UTC_2024-01-02_00.00.00_000.blg";
  const std::string old3 = "s-UTC_2024-01-03_00.00.00_000.blg";
  const std::string local = "s-2024-01-01_00.00.00_000.blg";
  const std::string other = "other-UTC_2024-01-01_00.00.00_000.blg";
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> files;
    std::string more;  // extra settings of "Binary"
    // Each name here must also be a key of files, because the check below walks files only.
    std::vector<std::string> deleted;
  };
  const std::string retention =
      "<LogFileSizeLimit>1</LogFileSizeLimit>"
      "<RetentionPolicy><Limits><Size>2</Size></Limits></RetentionPolicy>";
  // The size setting of 2 means 2 MiB. 1 + 1 MiB fits exactly and nothing goes; one byte more
  // costs the oldest file. With 1 + 2 + 1 MiB, removing old1 leaves 3, still too much, so old2
  // goes as well. Files with another prefix or the other time style are neither counted nor
  // deleted.
  const std::vector<Case> cases = {
      {"exactly the retention size",
       {{old1, kMiB}, {old2, kMiB}, {local, 5 * kMiB}},
       retention,
       {}},
      {"one byte more", {{old1, kMiB}, {old2, kMiB + 1}, {other, 5 * kMiB}}, retention, {old1}},
      {"down to the size", {{old1, kMiB}, {old2, 2 * kMiB}, {old3, kMiB}}, retention, {old1, old2}},
      {"local time names",
       {{old1, 3 * kMiB}, {local, 3 * kMiB}},
       retention + "<UseLocalTime/>",
       {local}},
      {"no retention size", {{old1, 9 * kMiB}, {old2, 9 * kMiB}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, size] : c.files) MakeFile(dir.Path() + "/" + name, size);
    auto writer = MakeWriter(BinarySettings(dir.Path() + "/s-", c.more));
    // Checks survivors as well as victims, so deleting one file too many fails just like deleting
    // one too few.
    for (const auto& [name, size] : c.files) {
      const bool deleted = std::find(c.deleted.begin(), c.deleted.end(), name) != c.deleted.end();
      EXPECT_EQ(fs::exists(dir.Path() + "/" + name), !deleted) << name;
    }
  }
}

TEST(LogFilesTest, RetentionTakesThePrefixLiterally) {
  // Ten stars: as a pattern the prefix would also claim the other names,
  // and cost time exponential in the stars for each name.
  const std::string prefix = "s**********-";
  const std::string own_old = prefix + "UTC_2024-01-01_00.00.00_000.blg";
  const std::string own_new = prefix + "UTC_2024-01-02_00.00.00_000.blg";
  // With the stars read as wildcards, all three names would match. The long run of dashes gives
  // such a matcher many ways to split the name between the stars.
  const std::vector<std::string> others = {
      "s-a-b-c-d-e-f-g-h-i-j-UTC_2024-01-01_00.00.00_000.blg",
      "s" + std::string(200, '-') + "UTC_2024-01-01_00.00.00_000.blg",
      "s" + std::string(10, '?') + "-UTC_2024-01-01_00.00.00_000.blg"};
  TempDir dir;
  MakeFile(dir.Path() + "/" + own_old, 2 * kMiB);
  MakeFile(dir.Path() + "/" + own_new, 2 * kMiB);
  for (const std::string& other : others) MakeFile(dir.Path() + "/" + other, 9 * kMiB);
  auto writer = MakeWriter(
      BinarySettings(dir.Path() + "/" + prefix,
                     "<LogFileSizeLimit>1</LogFileSizeLimit>"
                     "<RetentionPolicy><Limits><Size>3</Size></Limits></RetentionPolicy>"));
  // The writer's own files total 4 MiB against a limit of 3, so removing the older one is enough.
  // Had the 9 MiB files been counted, own_new would have had to go too.
  EXPECT_FALSE(fs::exists(dir.Path() + "/" + own_old));
  EXPECT_TRUE(fs::exists(dir.Path() + "/" + own_new));
  for (const std::string& other : others)
    EXPECT_TRUE(fs::exists(dir.Path() + "/" + other)) << other;
}

// The folder in the prefix does not exist, so listing it fails. The error has to surface as a log
// line, and the calls must return normally for the test to reach its checks.
TEST(LogFilesTest, RetentionFailureIsLoggedAndNeverThrows) {
  auto syslog = std::make_shared<FakeSyslog>();
  auto writer =
      MakeWriter("<Syslog/>" + BinarySettings("/nonexistent-logwriter-dir/s-",
                                              "<LogFileSizeLimit>1</LogFileSizeLimit>"
                                              "<RetentionPolicy><Limits><Size>2</Size></Limits>"
                                              "</RetentionPolicy>"),
                 syslog);
  writer->Start();
  writer->ApplyRetentionPolicy();
  writer->Stop();
  bool reported = false;
  for (const auto& [priority, line] : syslog->Lines()) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("Failed to apply log retention policy. E:980057:", 0) == 0) {
      reported = true;
      // Priority 2 is LOG_CRIT, the value GetSyslogPriority gives for Major.
      EXPECT_EQ(priority, 2);
      EXPECT_NE(line.find("Directory '/nonexistent-logwriter-dir' doesn't exist"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(reported);
}

TEST(LogFilesTest, UndeletableFileIsReportedAndTheWalkGoesOn) {
  TempDir dir;
  const std::string oldest = "s-UTC_2024-01-01_00.00.00_000.blg";
  const std::string older = "s-UTC_2024-01-02_00.00.00_000.blg";
  const std::string newest = "s-UTC_2024-01-03_00.00.00_000.blg";
  auto syslog = std::make_shared<FakeSyslog>();
  auto writer = MakeWriter("<Syslog/>" + BinarySettings(dir.Path() + "/s-",
                                                        "<LogFileSizeLimit>1</LogFileSizeLimit>"
                                                        "<RetentionPolicy><Limits><Size>2</Size>"
                                                        "</Limits></RetentionPolicy>"),
                           syslog);
  // A folder matches the pattern but cannot be unlinked, even by root.
  fs::create_directory(dir.Path() + "/" + oldest);
  // The files are made only after the writer exists. Otherwise the pass made during its setup
  // would already have deleted the older file, and the explicit call below would not be what is
  // tested.
  MakeFile(dir.Path() + "/" + older, 2 * kMiB);
  MakeFile(dir.Path() + "/" + newest, kMiB);
  writer->Start();
  writer->ApplyRetentionPolicy();
  writer->Stop();

  EXPECT_TRUE(fs::exists(dir.Path() + "/" + oldest));
  // 2 + 1 MiB exceeds the limit of 2 MiB. The folder comes first in age order and cannot be
  // removed, so the walk must continue to this file, after which the newest one fits.
  EXPECT_FALSE(fs::exists(dir.Path() + "/" + older));
  EXPECT_TRUE(fs::exists(dir.Path() + "/" + newest));
  int reports = 0;
  for (const auto& [priority, line] : syslog->Lines()) {
    if (line.rfind("Failed to delete binary log file: '" + oldest + "'. E:98000B:", 0) == 0) {
      EXPECT_EQ(priority, 2);
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
}

// Changes the working directory while it lives.
class WorkingDirectory {
 public:
  // The old path is saved by the initialiser before the body changes it. The working directory
  // belongs to the whole process, so relative paths used by other threads move as well.
  explicit WorkingDirectory(const std::string& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(LogFilesTest, PrefixWithoutFolderUsesTheWorkingDirectory) {
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the process has left the folder by
  // the time dir is destroyed.
  WorkingDirectory inside(dir.Path());
  const std::string old1 = "s-UTC_2024-01-01_00.00.00_000.blg";
  const std::string old2 = "s-UTC_2024-01-02_00.00.00_000.blg";
  MakeFile(old1, 2 * kMiB);
  MakeFile(old2, 2 * kMiB);
  LoggingClass logger;
  {
    auto writer = MakeWriter(BinarySettings("s-",
                                            "<LogFileSizeLimit>1</LogFileSizeLimit>"
                                            "<RetentionPolicy><Limits><Size>2</Size></Limits>"
                                            "</RetentionPolicy>"));
    // Two files of 2 MiB exceed the limit of 2 MiB; the remaining one meets it exactly and stays.
    EXPECT_FALSE(fs::exists(old1));
    EXPECT_TRUE(fs::exists(old2));
    writer->Start();
    VARDENT_LOG(logger, Info, "here");
    writer->Stop();
  }
  EXPECT_EQ(LogFiles(".").size(), 2u);  // old2 and the new one

  // Without "Binary" nothing is written and nothing deleted.
  testing::CapturedStreams streams;
  auto writer = MakeWriter("<Cout/>");
  writer->Start();
  VARDENT_LOG(logger, Info, "text only");
  writer->Stop();
  EXPECT_EQ(LogFiles(".").size(), 2u);
}

// Atomic because the test advances it while the writer's thread may be reading it. The tests share
// it without resetting it, so they only ever add to it. They add nanosecond counts, which requires
// Clock::duration to tick in nanoseconds.
std::atomic<int64_t> fake_now{1};
Vardent::Clock::time_point FakeNow() {
  return Vardent::Clock::time_point(Vardent::Clock::duration(fake_now.load()));
}

TEST(LogFilesTest, FailedOpenIsRetriedOnlyAfterThePause) {
  auto syslog = std::make_shared<FakeSyslog>();
  const std::string prefix = "/nonexistent-logwriter-dir/s-";
  auto writer = MakeWriter("<Syslog/>" + BinarySettings(prefix), syslog);
  // Set before Start, so that the first failed open is already timed by the fake clock.
  writer->SetClock(&FakeNow);
  LoggingClass logger;
  const auto failures = [&] {
    int count = 0;
    for (const auto& [priority, line] : syslog->Lines()) {
      if (line.rfind("Failed to open binary log file: '" + prefix, 0) == 0) {
        // Priority 1 is LOG_ALERT, which GetSyslogPriority gives for Critical.
        EXPECT_EQ(priority, 1);
        ++count;
      }
    }
    return count;
  };

  writer->Start();  // the starting line makes the first attempt
  VARDENT_LOG(logger, Info, "first");
  // The three lines are the starting line, the report of the failed open and "first". Waiting for
  // them before moving the clock ensures that they were handled at the old time.
  ASSERT_TRUE(syslog->WaitLines(3));
  fake_now += std::chrono::nanoseconds(LogWriter::kOpenRetryPause).count();
  VARDENT_LOG(logger, Info, "within the pause");
  ASSERT_TRUE(syslog->WaitLines(4));
  // The clock stands exactly one pause after the failure, and that still counts as within it. One
  // nanosecond more allows the next attempt.
  EXPECT_EQ(failures(), 1);
  fake_now += 1;
  VARDENT_LOG(logger, Info, "after the pause");
  // Two further lines: the message and the second failure report. The stopping line brings no
  // third attempt, as the clock has not moved again.
  ASSERT_TRUE(syslog->WaitLines(6));
  writer->Stop();
  EXPECT_EQ(failures(), 2);
  // Every message still reached the text output.
  std::vector<std::string> texts;
  for (const auto& line : syslog->Lines()) texts.push_back(line.second);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "after the pause"), texts.end());
}

// Lowers the process's file-size limit while it lives, with SIGXFSZ
// ignored, so that a write past the limit fails with EFBIG as on a full disk.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, since the default action of SIGXFSZ would end
  // the process if another thread wrote in between. Only the soft limit changes, so it can be
  // raised again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the constructor in reverse: the limit is lifted before the old signal action returns.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  // A copy would restore the saved settings a second time, possibly while another limit is in
  // force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

TEST(LogFilesTest, FullDiskLosesRecordsWithoutAStormOfFiles) {
  TempDir dir;
  testing::CapturedStreams streams;
  auto syslog = std::make_shared<FakeSyslog>();
  auto writer = MakeWriter("<Syslog/>" + BinarySettings(dir.Path() + "/s-"), syslog);
  writer->SetClock(&FakeNow);
  LoggingClass logger;
  const std::string report = "Failed to write binary log file: '";
  const auto reports = [&] {
    int count = 0;
    for (const auto& [priority, line] : syslog->Lines()) {
      // Looks anywhere in the line, because the report reaches syslog with "Low Level: " in front
      // of it.
      count += line.find(report) != std::string::npos;
    }
    return count;
  };
  constexpr rlim_t kLimit = 64 * 1024;
  constexpr int kMessages = 4000;  // far more than the limit holds
  std::vector<std::string> files;
  {
    FileSizeLimit limit(kLimit);
    writer->Start();
    for (int i = 0; i < kMessages; ++i) VARDENT_LOG(logger, Info, "message %1% of the flood", i);
    // Waits while the limit still holds, so that the whole flood is handled under it. The fake
    // clock stands still meanwhile, which keeps the writer from beginning another file.
    ASSERT_TRUE(syslog->WaitLines(kMessages + 1));  // and the starting line
    files = LogFiles(dir.Path());
  }
  // One file, cut back to whole records; the rest waits for the pause.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LE(fs::file_size(files[0]), kLimit);
  BlgReader reader;
  const std::vector<DecodedRecord> kept = reader.ReadFile(files[0]);
  EXPECT_FALSE(reader.corrupt);
  ASSERT_FALSE(kept.empty());
  for (const DecodedRecord& record : kept) EXPECT_FALSE(record.cut);
  // The loss is not reported yet: the total is known only once writing resumes.
  EXPECT_EQ(reports(), 0);

  // Space is back and the pause has passed: a new file, and one report.
  fake_now += std::chrono::nanoseconds(LogWriter::kOpenRetryPause).count() + 1;
  VARDENT_LOG(logger, Info, "after the space returned");
  const auto reported = [&] {
    // The report arrives asynchronously, so wait for it first. The count is taken again after Stop
    // to show that no second report follows.
    testing::WaitUntil([&] { return reports() != 0; });
    return reports();
  };
  EXPECT_EQ(reported(), 1);
  writer->Stop();
  EXPECT_EQ(reports(), 1);
  EXPECT_EQ(LogFiles(dir.Path()).size(), 2u);
  // The starting line counts as a record too. If 1,500 records were kept, the report would have to
  // say 4001 - 1500 = 2501 lost. The message logged after the pause goes to the new file and is
  // not among them.
  const std::string expected =
      report + files[0] + "'; " + std::to_string(kMessages + 1 - kept.size()) + " records lost.";
  bool found = false;
  // Written through the console, whose lines the log takes as "Low Level".
  for (const auto& [priority, line] : syslog->Lines()) {
    found = found || line == "Low Level: " + expected;
  }
  EXPECT_TRUE(found) << expected;

  EXPECT_NE(streams.Err().find(expected), std::string::npos);
}

TEST(LogFilesTest, FileNameCarriesTheTimeToTheMillisecond) {
  auto utc = MakeWriter(BinarySettings("logs/server-"));
  const std::string name = utc->MakeFileName();
  EXPECT_TRUE(MatchWildcard("logs/server-" + kUtcName, name)) << name;
  // Destroys the first writer before the second is made, so that the two never exist together.
  utc.reset();
  // The element's presence selects local time, whatever its content: even "0" must give a name
  // without "UTC_".
  auto local = MakeWriter(BinarySettings("p", "<UseLocalTime>0</UseLocalTime>"));
  const std::string local_name = local->MakeFileName();
  EXPECT_TRUE(MatchWildcard(std::string("p????") + "-??" + "-??" + "_??.??.??_???.blg", local_name))
      << local_name;
  EXPECT_EQ(local_name.find("UTC_"), std::string::npos);
}

}  // namespace
}  // namespace LoggingLib
