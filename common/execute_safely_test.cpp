// Reporting of failing tasks on the error console.
#include "common/execute_safely.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/console_test_util.h"
#include "common/error_values_test_util.h"
#include "common/thread.h"
#include "trace/parser.h"

namespace Vardent {
namespace {

// The tests vary only the code. The error carries no values of its own, so its code is what
// identifies it in the recorded lines.
Error Failure(uint32_t code) {
  return Error(code, 1, Trace::Text("common/execute_safely_test"), Trace::Text("Failure"),
               Trace::Text("failure"));
}

// The first value of a console line, as the code of an Error or as a text.
class FirstValue : public testing::IgnoringParser {
 public:
  using IgnoringParser::Parse;
  // The code is written in decimal, so 0x980001 appears as 9961473. The expected lines build it
  // with std::to_string as well.
  void Parse(const Error& value) override { Take(std::to_string(value.GetCode())); }
  void Parse(const std::string& value) override { Take(value); }

  std::string text;

 private:
  // Later values are ignored once a text is held. An empty string does not count as held, so a
  // value that follows it would still be taken.
  void Take(const std::string& value) {
    if (text.empty()) text = value;
  }
};

// Lines written to the error console while the fixture lives.
class ExecuteSafelyTest : public ::testing::Test {
 protected:
  // The lines pile up over the whole test and are not cleared by reading them, so a test that
  // checks step by step must skip those it has already seen.
  std::vector<std::string> Lines() { return console_.Lines(); }

 private:
  // Message and first value are joined without formatting, so the placeholder stays visible, as in
  // "std::exception in thread pool: %1%. | broken".
  testing::StderrLines console_{[](const Trace::Text& message, const Trace::Params& params) {
    FirstValue value;
    params(value);
    return std::string(message.Get()) + " | " + value.text;
  }};
};

TEST_F(ExecuteSafelyTest, ReportsFailuresAndReturns) {
  struct Case {
    std::function<void()> task;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {nullptr, {}},
      {[] {}, {}},
      {[] { throw Failure(0x980001); },
       {"Error in thread pool: {%1%}. | " + std::to_string(0x980001)}},
      {[] { throw std::runtime_error("broken"); },
       {"std::exception in thread pool: %1%. | broken"}},
      {[] { throw Success(); }, {}},
  };
  // Index of the first line not yet checked. The third case leaves one line, so the fourth
  // compares from index 1 onwards.
  size_t seen = 0;
  for (const Case& c : cases) {
    ExecuteSafely(c.task);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), c.lines);
    seen = lines.size();
  }
}

// A standard exception from the report of an Error is itself reported.
TEST_F(ExecuteSafelyTest, FailingReportIsReportedAsStandardException) {
  std::vector<std::string> lines;
  SetConsoleHandlers(nullptr, [&lines](Trace::Text&& message, Trace::Params&& params) {
    FirstValue value;
    params(value);
    lines.push_back(std::string(message.Get()) + " | " + value.text);
    // Only the first report throws, and only after its line was recorded. The exception leaves the
    // inner handlers of ExecuteSafely and reaches the outer one for std::exception, which makes
    // the second report.
    if (lines.size() == 1) throw std::runtime_error("console broken");
  });
  ExecuteSafely([] { throw Failure(0x980001); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Error in thread pool: {%1%}. | " + std::to_string(0x980001),
                                      "std::exception in thread pool: %1%. | console broken"}));
}

TEST_F(ExecuteSafelyTest, CallSafelyReturnsTheErrorAndPassesOtherExceptions) {
  EXPECT_EQ(CallSafely([] {}).GetCode(), 0u);
  EXPECT_EQ(CallSafely([] { throw Failure(0x980040); }).GetCode(), 0x980040u);
  // Only an Error becomes a return value. CallSafely itself reports nothing, so the console stays
  // empty even for the two failing tasks.
  EXPECT_THROW(CallSafely([] { throw std::logic_error("passes"); }), std::logic_error);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ExecuteSafelyTest, MakeSafeKeepsItsTaskForEveryCall) {
  int calls = 0;
  std::function<void()> safe = MakeSafe([&calls] {
    ++calls;
    throw Failure(0x980001);
  });
  // The copy carries its own copy of the task, but both capture the same calls by reference, so
  // one call through each gives 2.
  std::function<void()> copy = safe;
  safe();
  copy();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(ExecuteSafelyTest, WorkerGoesOnAfterFailingTasks) {
  AsyncExecutor pool;
  std::atomic<bool> ran{false};
  pool.Post([] { throw Failure(0x980001); });
  pool.Post([] { throw std::runtime_error("broken"); });
  pool.Post([&ran] { ran = true; });
  pool.Start();
  // Stop has to come before the checks, which rely on all three tasks having run by the time it
  // returns. The flag set by the last task shows that the failures before it did not end the
  // worker.
  pool.Stop();
  EXPECT_TRUE(ran);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"Error in thread pool: {%1%}. | " + std::to_string(0x980001),
                                      "std::exception in thread pool: %1%. | broken"}));
}

}  // namespace
}  // namespace Vardent
