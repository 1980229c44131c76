// The log writer: outputs and their order, start and stop, overload, console lines, syslog.
#include "logging_lib/log_writer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_writer_test_util.h"
#include "logging_lib/logging_class.h"

namespace LoggingLib {
namespace {

using testing::CapturedStreams;
using testing::FakeSyslog;
using testing::MakeWriter;
using testing::WithoutColours;
using Vardent::Trace::MakeParams;
using Vardent::Trace::Text;

// Runs a real LogWriter, thread included, on small XML settings and compares what reaches the
// captured console streams and a fake syslog. Final output is read after Stop, which joins the
// writer thread and so makes it complete. The overload tests hold the writer inside a gated syslog
// write, so the queue fills to a known count before it is drained. Sequence numbers run on across
// writers in one process, so they are compared relative to the first or left out.
std::shared_ptr<const LogContextBase> Context(const char* label) {
  return std::make_shared<const LogContext>(Text(label));
}

// "#<sequence> [<thread>] " of a syslog line with header.
uint64_t SequenceOf(const std::string& line) { return std::stoull(line.substr(1)); }

TEST(LogWriterTest, EachOutputWritesWhatItsFilterPasses) {
  CapturedStreams streams;
  auto syslog = std::make_shared<FakeSyslog>();
  // Cout has no filter and passes the levels logged here except Debug. Cerr takes neither Warning
  // nor the Raredump start and stop lines. Clog goes by context, which lets even Debug through but
  // keeps out the start and stop messages, as they carry none.
  auto writer = MakeWriter(
      "<Cout><WithTimestamp>0</WithTimestamp></Cout>"
      "<Cerr><WithTimestamp>0</WithTimestamp><WithContexts>0</WithContexts>"
      "<Filter><Severity><Errors>Major</Errors></Severity></Filter></Cerr>"
      "<Clog><WithTimestamp>0</WithTimestamp><Filter><Context>Database</Context></Filter></Clog>"
      "<Syslog><WithHeader>1</WithHeader></Syslog>",
      syslog);
  LoggingClass database;
  database.AddContext(Context("Database"));
  LoggingClass plain;

  writer->Start();
  EXPECT_EQ(syslog->Identity(), "MetadataServer");
  EXPECT_EQ(syslog->Opened(), 1);
  VARDENT_LOG(database, Info, "opened %1%", std::string("x"));
  VARDENT_LOG(plain, Major, "failed %1%", 3);
  // No output takes Debug without the Database context, so this message uses up no sequence
  // number: the six others run from first to first + 5.
  VARDENT_LOG(plain, Debug, "never built");
  VARDENT_LOG(database, Debug, "trace %1%", 4);  // only Clog takes it
  VARDENT_LOG(plain, Warning, "unplaced", 5, std::string("y"));
  writer->Stop();
  EXPECT_EQ(syslog->Closed(), 1);

  EXPECT_EQ(WithoutColours(streams.Out()),
            "... ; --- Logging system starting. ---\n"
            ".   ; Database: opened x\n"
            "!!! ; failed 3\n"
            "!   ; unplaced;5, y\n"
            "... ; --- Logging system stopping. ---\n");
  EXPECT_EQ(WithoutColours(streams.Err()), "!!! ; failed 3\n");
  EXPECT_EQ(WithoutColours(streams.Log()),
            ".   ; Database: opened x\n"
            "    ; Database: trace 4\n");

  const auto lines = syslog->Lines();
  ASSERT_EQ(lines.size(), 5u);
  // Start and Stop create their messages on the calling thread, so all five lines carry this
  // test's thread number.
  const std::string thread = " [" + std::to_string(static_cast<uint32_t>(pthread_self())) + "] ";
  // last_sequence outlives each writer, so the first number depends on the tests that ran before
  // in this process.
  const uint64_t first = SequenceOf(lines[0].second);
  const std::vector<std::pair<int, std::string>> expected = {
      {5, "#" + std::to_string(first) + thread + "--- Logging system starting. ---"},
      {6, "#" + std::to_string(first + 1) + thread + "Database: opened x"},
      {2, "#" + std::to_string(first + 2) + thread + "failed 3"},
      // The Debug line no output but Clog passes still took a number.
      {4, "#" + std::to_string(first + 4) + thread + "unplaced;5, y"},
      {5, "#" + std::to_string(first + 5) + thread + "--- Logging system stopping. ---"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(LogWriterTest, OnlyMessagesOfTheRunningWriterAreWritten) {
  CapturedStreams streams;
  LoggingClass plain;
  plain.Log(Major, Text("no writer yet"));  // dropped, nothing to hand it to

  auto writer = MakeWriter("<Cout><WithTimestamp>0</WithTimestamp></Cout>");
  // Configured but not started: Enqueue takes nothing while running_ is false, and Start does not
  // bring the message back.
  VARDENT_LOG(plain, Major, "before start");
  writer->Start();
  VARDENT_LOG(plain, Major, "while running");
  writer->Stop();
  VARDENT_LOG(plain, Major, "after stop");
  writer.reset();
  plain.Log(Major, Text("no writer any more"));

  EXPECT_EQ(WithoutColours(streams.Out()),
            "... ; --- Logging system starting. ---\n"
            "!!! ; while running\n"
            "... ; --- Logging system stopping. ---\n");
}

TEST(LogWriterTest, StopWritesEverythingQueuedFromEveryThread) {
  CapturedStreams streams;
  auto writer = MakeWriter("<Cout><WithTimestamp>0</WithTimestamp></Cout>");
  writer->Start();
  constexpr int kThreads = 4;
  // Without a Queue element the default thresholds apply. Larger numbers here could push the queue
  // past them, and drops would break the count below.
  constexpr int kMessages = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      LoggingClass logger;
      for (int i = 0; i < kMessages; ++i) VARDENT_LOG(logger, Info, "m %1% %2%", t, i);
    });
  }
  // Joined before Stop, because Enqueue refuses messages once running_ is false and the count
  // would fall short.
  for (std::thread& thread : threads) thread.join();
  writer->Stop();

  std::istringstream lines(WithoutColours(streams.Out()));
  std::vector<int> next(kThreads, 0);
  std::string line, last;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = 0, i = 0;
    // The start and stop lines do not match and are only counted, giving 4 * 500 + 2 = 2002. Order
    // holds within a thread, so next[t] follows each one and interleaving is free.
    if (std::sscanf(line.c_str(), ".   ; m %d %d", &t, &i) == 2) {
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
      ++next[t];
    }
    ++count;
    last = line;
  }
  EXPECT_EQ(count, kThreads * kMessages + 2);
  EXPECT_EQ(last, "... ; --- Logging system stopping. ---");
}

// The writer stalls on a syslog line while the test fills the queue.
TEST(LogWriterTest, OverloadDropsTheOldestAndReports) {
  struct Case {
    int overload;
    int high_load;
    int messages;
    int dropped;  // 0: no report
    int first_kept;
    int last_kept;
  };
  // In the last row the hard bound is 2 * 4 = 8: m0 to m7 are queued, m8 to m11 rejected. The
  // writer then pops the oldest six to get down to 2, so the report says 4 + 6 = 10 and m6 and m7
  // remain. In the third row 6 exceeds both thresholds, and dropping stops at 4.
  const std::vector<Case> cases = {
      {4, 2, 4, 0, 0, 3},    // at the threshold: nothing dropped
      {4, 2, 6, 4, 4, 5},    // above: the oldest, down to the high-load threshold
      {2, 4, 6, 2, 2, 5},    // thresholds the other way round: above both, down to high load
      {4, 2, 12, 10, 6, 7},  // producers drop the newest beyond twice the larger threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    auto syslog = std::make_shared<FakeSyslog>(/*gated=*/true);
    auto writer = MakeWriter("<Syslog/><Queue><OverloadThreshold>" + std::to_string(c.overload) +
                                 "</OverloadThreshold><HighLoadThreshold>" +
                                 std::to_string(c.high_load) + "</HighLoadThreshold></Queue>",
                             syslog);
    LoggingClass logger;
    writer->Start();
    // The starting message must have left the queue before the burst. Were it still waiting, the
    // first row would hold five messages, exceed the threshold of 4 and drop some.
    ASSERT_TRUE(syslog->WaitLines(1));  // stalled on the starting line
    for (int i = 0; i < c.messages; ++i) VARDENT_LOG(logger, Warning, "m%1%", i);
    syslog->Release();

    std::vector<std::pair<int, std::string>> expected = {{5, "--- Logging system starting. ---"}};
    if (c.dropped > 0) {
      // The writer writes the report directly, past the queue, so it comes before the messages
      // that were kept.
      expected.emplace_back(2,
                            "E:980095: logging_lib/logging_lib:206 (WritingLogFile) Log queue "
                            "overflow. " +
                                std::to_string(c.dropped) + " messages dropped.");
    }
    for (int i = c.first_kept; i <= c.last_kept; ++i) {
      expected.emplace_back(4, "m" + std::to_string(i));
    }
    // Stop only once the burst is written, so its own line counts nowhere.
    ASSERT_TRUE(syslog->WaitLines(expected.size()));
    writer->Stop();
    expected.emplace_back(5, "--- Logging system stopping. ---");
    EXPECT_EQ(syslog->Lines(), expected);
  }
}

TEST(LogWriterTest, ConsoleLinesWhileRunningAndOutside) {
  struct Case {
    const char* name;
    std::string settings;
    std::string out;
    std::string err;
  };
  const std::string timeless = "<WithTimestamp>0</WithTimestamp>";
  // A console line is printed raw unless an output bound to its own stream takes it. With Cout
  // alone, the standard error line is logged on standard output and also printed raw; with Cerr
  // alone, that happens to the standard output line. With no output the level is disabled and raw
  // lines remain.
  const std::vector<Case> cases = {
      {"cout output", "<Cout>" + timeless + "</Cout>",
       "before 1\n"
       "... ; --- Logging system starting. ---\n"
       "..  ; Low Level: during 2\n"
       "!!! ; Low Level: oops 3\n"
       "... ; --- Logging system stopping. ---\n"
       "after 4\n",
       // No output of standard error takes it, so it is printed there too.
       "oops 3\n"},
      {"cerr output", "<Cerr>" + timeless + "</Cerr>", "before 1\nduring 2\nafter 4\n",
       "... ; --- Logging system starting. ---\n"
       "..  ; Low Level: during 2\n"
       "!!! ; Low Level: oops 3\n"
       "... ; --- Logging system stopping. ---\n"},
      {"no output", "", "before 1\nduring 2\nafter 4\n", "oops 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    {
      CapturedStreams streams;
      auto writer = MakeWriter(c.settings);
      Vardent::PrintToStdout(Text("before %1%"), MakeParams(1));
      writer->Start();
      Vardent::PrintToStdout(Text("during %1%"), MakeParams(2));
      Vardent::PrintToStderr(Text("oops %1%"), MakeParams(3));
      // Stop removes the console handlers first, so the next line is printed without marker or
      // context.
      writer->Stop();
      Vardent::PrintToStdout(Text("after %1%"), MakeParams(4));
      out = WithoutColours(streams.Out());
      err = WithoutColours(streams.Err());
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

// The Cerr output would have written it, but the queue turned it away.
TEST(LogWriterTest, ConsoleLineTheQueueRefusesIsPrintedDirectly) {
  CapturedStreams streams;
  auto syslog = std::make_shared<FakeSyslog>(/*gated=*/true);
  auto writer = MakeWriter(
      "<Cerr><WithTimestamp>0</WithTimestamp></Cerr><Syslog/>"
      "<Queue><OverloadThreshold>2</OverloadThreshold>"
      "<HighLoadThreshold>1</HighLoadThreshold></Queue>",
      syslog);
  LoggingClass logger;
  writer->Start();
  ASSERT_TRUE(syslog->WaitLines(1));  // stalled after writing the starting line
  // The hard bound is 2 * 2 = 4, so the console line that follows is refused, keeps its text and
  // is printed by HandleConsoleLine. It still counts as dropped: three popped to get down to 1
  // plus one rejected make the 4 in the report.
  for (int i = 0; i < 4; ++i) VARDENT_LOG(logger, Warning, "m%1%", i);  // the hard bound
  Vardent::PrintToStderr(Text("refused %1%"), MakeParams(9));
  syslog->Release();
  // While the queue is still full, Stop's own message would be refused too, which would lose the
  // last line and raise the count.
  ASSERT_TRUE(syslog->WaitLines(3));  // the report and m3
  writer->Stop();

  EXPECT_EQ(WithoutColours(streams.Err()),
            "... ; --- Logging system starting. ---\n"
            "refused 9\n"
            "!!! ; E:980095: logging_lib/logging_lib:206 (WritingLogFile) Log queue overflow. 4 "
            "messages dropped.\n"
            "!   ; m3\n"
            "... ; --- Logging system stopping. ---\n");
}

TEST(LogWriterTest, LoadConfigurationNeedsLoggingSettings) {
  LogWriter writer;
  const auto section = testing::ParseElement("<MetadataServer/>", "MetadataServer");
  try {
    writer.LoadConfiguration(*section);
    FAIL() << "no error";
  } catch (const Vardent::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x98001Bu);
  }
  // Loading sets this flag as its last step, so an exception on the way leaves logging
  // unconfigured.
  EXPECT_FALSE(IsLoggingConfigured());
}

}  // namespace
}  // namespace LoggingLib
