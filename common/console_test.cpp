// Console lines written directly or through handlers, and Error::Print.
#include "common/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error_values_test_util.h"
#include "trace/formatter.h"

namespace Vardent {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Checks where a console line ends up: on the real stream when no handler is set, in the handler
// when one is, and on standard error when Error::Print meets a handler that throws. The tests
// print while the streams are captured or handlers record, then compare the results. Both handlers
// are shared by the whole process, so the fixture clears them after each test. The last tests
// replace handlers in awkward places: inside a running handler, while a destructor prints, and
// under printing threads.
Trace::Text Owned(const char* text) { return Trace::Text(text); }

class ConsoleTest : public ::testing::Test {
 protected:
  // Several handlers capture locals of a test body by reference, so one left in place would touch
  // dead objects at the next print.
  void TearDown() override { SetConsoleHandlers(ConsoleHandler(), ConsoleHandler()); }
};

TEST_F(ConsoleTest, WritesStreamsDirectlyWithoutHandlers) {
  struct Case {
    const char* name;
    const char* message;
    Trace::Params params;
    const char* expected;
  };
  // A placeholder without a value stays as typed: the single value 5 turns "%1% and %2%" into "5
  // and %2%". The null message yields not even a newline.
  const Case cases[] = {
      {"one value, two placeholders", "%1% and %2%", Trace::MakeParams(5), "5 and %2%\n"},
      {"extra value left out", "%1% and %2%", Trace::MakeParams(5, "x", 7), "5 and x\n"},
      {"no supplier", "%1% stays", Trace::Params(), "%1% stays\n"},
      {"zero values", "plain", Trace::MakeParams(), "plain\n"},
      {"null message", nullptr, Trace::MakeParams(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    PrintToStdout(Owned(c.message), c.params);
    EXPECT_EQ(GetCapturedStdout(), c.expected);
    CaptureStderr();
    PrintToStderr(Owned(c.message), c.params);
    EXPECT_EQ(GetCapturedStderr(), c.expected);
  }
}

TEST_F(ConsoleTest, ErrorValueAndPrintWithoutHandler) {
  CaptureStderr();
  PrintToStderr(Owned("Error: %1%."), Error());
  EXPECT_EQ(GetCapturedStderr(), "Error: Success.\n");

  const Error error = VARDENT_ERROR(0x980001, "common/console_test", 9, "Site", "Bad %1%.", 3);
  CaptureStderr();
  error.Print();
  // The expected text comes from ErrorToText, so this fixes only the frame around the error, not
  // the layout of the error itself.
  EXPECT_EQ(GetCapturedStderr(), "Error: " + ErrorToText(error) + ".\n");
}

TEST_F(ConsoleTest, HandlersTakeEveryLineUntilRemoved) {
  std::vector<std::string> out, err;
  ConsoleHandler to_out = [&out](Trace::Text&& message, Trace::Params&& params) {
    std::string line(message.Get());
    Trace::ParamsToTextConverter converter(&line);
    // The supplier passes its values to the converter, which fills `line` in place: "v%1%" with 1
    // becomes "v1" before it is stored.
    params(converter);
    out.push_back(line);
  };
  ConsoleHandler to_err = [&err](Trace::Text&& message, Trace::Params&&) {
    err.push_back(message.Get());
  };
  SetConsoleHandlers(std::move(to_out), std::move(to_err));
  // A moved-from std::function may still hold a target. These checks pass because
  // SetConsoleHandlers exchanges each argument with an empty one.
  EXPECT_FALSE(to_out);
  EXPECT_FALSE(to_err);

  CaptureStdout();
  CaptureStderr();
  PrintToStdout(Owned("v%1%"), Trace::MakeParams(1));
  PrintToStderr(Owned("e"), Trace::Params());
  Error().Print();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(out, std::vector<std::string>{"v1"});
  // This handler ignores the supplier, so the line from Error::Print is kept with its placeholder
  // unfilled.
  EXPECT_EQ(err, (std::vector<std::string>{"e", "Error: %1%."}));

  SetConsoleHandlers(ConsoleHandler(), ConsoleHandler());
  CaptureStdout();
  PrintToStdout(Owned("direct"), Trace::Params());
  EXPECT_EQ(GetCapturedStdout(), "direct\n");
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(ConsoleTest, PrintHandsTheErrorToTheHandler) {
  std::vector<Error> values;
  SetConsoleHandlers(ConsoleHandler(), [&values](Trace::Text&& message, Trace::Params&& params) {
    EXPECT_STREQ(message.Get(), "Error: %1%.");
    testing::ErrorValueCollector collector;
    // The supplier returns the number of values it handed over. The error arrives as an Error
    // rather than as text, so its code and function can still be read below.
    EXPECT_EQ(params(collector), 1u);
    values = collector.errors;
  });
  VARDENT_ERROR(0x980040, "common/mutex", 19, "Unlock", "Unlock mutex error: %1%.").Print();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].GetCode(), 0x980040u);
  EXPECT_STREQ(values[0].GetFunction().Get(), "Unlock");
}

// A handler that fails must not make Error::Print throw; the line goes to
// standard error instead.
TEST_F(ConsoleTest, PrintFallsBackWhenHandlerThrows) {
  // The exception leaves PrintToStderr and is caught in Error::Print, which then writes to
  // std::cerr without asking the handler again; a second try through it would only throw once
  // more.
  SetConsoleHandlers(ConsoleHandler(), [](Trace::Text&&, Trace::Params&&) {
    throw std::runtime_error("handler failed");
  });
  CaptureStderr();
  EXPECT_NO_THROW(Error().Print());
  EXPECT_EQ(GetCapturedStderr(), "Error: Success.\n");
}

// The running call keeps its own copy, so a handler may replace itself and
// still use what it captured.
TEST_F(ConsoleTest, HandlerMayReplaceItselfAndPrint) {
  auto lines = std::make_shared<std::vector<std::string>>();
  SetConsoleHandlers(
      [lines](Trace::Text&& message, Trace::Params&&) {
        // From here on the console has no handler, so the nested print below goes straight to the
        // stream and does not call this handler again. `lines` stays valid because PrintLine runs
        // a copy.
        SetConsoleHandlers(ConsoleHandler(), ConsoleHandler());
        lines->push_back(message.Get());
        PrintToStdout(Owned("after"), Trace::Params());
      },
      ConsoleHandler());
  CaptureStdout();
  PrintToStdout(Owned("first"), Trace::Params());
  EXPECT_EQ(GetCapturedStdout(), "after\n");
  EXPECT_EQ(*lines, std::vector<std::string>{"first"});
}

// A replaced handler goes only after its replacement is in place and the
// lock is free, so what its destruction prints reaches the new handler.
TEST_F(ConsoleTest, ReplacedHandlerMayPrintAsItGoes) {
  struct PrintsWhenDestroyed {
    ~PrintsWhenDestroyed() { PrintToStderr(Owned("gone"), Trace::Params()); }
  };
  // Copying a handler copies its captures, so the object is held through a shared_ptr: its
  // destructor prints once, when the last owner goes, and not once per copy.
  SetConsoleHandlers(ConsoleHandler(), [last = std::make_shared<PrintsWhenDestroyed>()](
                                           Trace::Text&&, Trace::Params&&) {});
  std::vector<std::string> lines;
  SetConsoleHandlers(ConsoleHandler(), [&lines](Trace::Text&& message, Trace::Params&&) {
    lines.push_back(message.Get());
  });
  EXPECT_EQ(lines, std::vector<std::string>{"gone"});
}

TEST_F(ConsoleTest, ConcurrentLinesWhileHandlersChange) {
  std::atomic<int> handled{0};
  const auto make_handler = [&handled] {
    return ConsoleHandler([&handled](Trace::Text&&, Trace::Params&&) { ++handled; });
  };
  // Set before the threads start, and later replaced only by handlers that add to the same
  // counter. No line can therefore find an empty handler, and the total is exact whichever handler
  // takes a line: 4 threads * 2000 rounds * 2 lines = 16000.
  SetConsoleHandlers(make_handler(), make_handler());
  std::vector<std::thread> printers;
  for (int t = 0; t < 4; ++t) {
    printers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        PrintToStdout(Owned("out %1%"), Trace::MakeParams(i));
        PrintToStderr(Owned("err"), Trace::Params());
      }
    });
  }
  for (int i = 0; i < 200; ++i) SetConsoleHandlers(make_handler(), make_handler());
  for (auto& printer : printers) printer.join();
  EXPECT_EQ(handled.load(), 4 * 2000 * 2);
}

}  // namespace
}  // namespace Vardent
