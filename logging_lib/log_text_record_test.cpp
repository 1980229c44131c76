// Text lines and syslog bodies of log messages, against exact text.
#include "logging_lib/log_text_record.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"

namespace LoggingLib {
namespace {

using Vardent::Trace::MakeParams;
using Vardent::Trace::Params;
using Vardent::Trace::Text;

// Compares the text form of log messages with whole expected strings, so a changed space,
// separator or escape sequence fails a test. Message builds a message with a fixed thread and
// time, Line renders it through LogTextRecord, and tables of cases check the results. UTC or local
// time is a switch outside the record, so each test sets it before rendering anything.
constexpr int64_t kMay17 = 1715933039000005000;  // 2024-05-17 08:03:59.000005 UTC
constexpr int64_t kJan2 = 1704164645123456789;   // 2024-01-02 03:04:05.123456 UTC

// The order matches the arguments of WriteLine, so {false, false, true, false} asks for the
// timestamp alone.
struct Flags {
  bool header = false;
  bool contexts = false;
  bool timestamp = false;
  bool colour = false;
};
constexpr Flags kNone{};
constexpr Flags kAll{true, true, true, true};

// A case names only what it tests. A null text gives an empty Text(), whose line ends right after
// the separator.
LogMessage Message(uint8_t level, const char* text, Params params = Params(),
                   std::shared_ptr<const LogContextBase> contexts = nullptr,
                   int64_t time = kMay17) {
  LogMessageHead head;
  head.level = level;
  head.time = time;
  head.thread = 1234;
  return LogMessage(head, text ? Text(text) : Text(), contexts, std::move(params));
}

std::string Line(const LogMessage& message, Flags flags, uint64_t sequence = 42) {
  LogTextRecord record(message, sequence);
  std::ostringstream out;
  record.WriteLine(out, flags.header, flags.contexts, flags.timestamp, flags.colour);
  return out.str();
}

std::shared_ptr<const LogContextBase> Database() {
  return std::make_shared<const LogContext>(Text("Database"));
}

TEST(LogTextRecordTest, LinesInUtc) {
  UseLocalTimeInText(false);
  // Only this label has a place for its value and yields Server[h:1]; the other two get theirs
  // appended, as in Disk5.
  const auto server = std::make_shared<const LogContext>(Text("Server[%1%]"), std::string("h:1"));
  const auto disk = std::make_shared<const LogContext>(Text("Disk"), 5);
  const auto shelf = std::make_shared<const LogContext>(Text("Shelf"), 12);
  struct Case {
    const char* name;
    LogMessage message;
    Flags flags;
    std::string line;
  };
  // The time before the epoch pins the rounding: -1500 ns is -1.5 microseconds, rounded down to
  // -2, hence .999998, where cutting toward zero would give .999999. The unknown level 3 gets no
  // colour, yet the reset still ends its line.
  Case cases[] = {
      {"bare", Message(Info, "Started."), kNone, ".   ; Started."},
      {"everything", Message(Minor, "Failed.", Params(), Database()), kAll,
       "\033[38;5;11m!!  ; #42 [1234] 2024-05-17 08:03:59.000005 Database: Failed.\033[000m"},
      {"header only",
       Message(Critical, "Down."),
       {true, false, false, false},
       "!!!!; #42 [1234] Down."},
      {"timestamp in January, microseconds truncated",
       Message(Event, "Tick.", Params(), nullptr, kJan2),
       {false, false, true, false},
       "..  ; 2024-01-02 03:04:05.123456 Tick."},
      {"time before the epoch",
       Message(Debug, "Old.", Params(), nullptr, -1500),
       {false, false, true, false},
       "    ; 1969-12-31 23:59:59.999998 Old."},
      {"placed values leave no extras",
       Message(Warning, "Server %1% has %2% chunks.", MakeParams(std::string("s1"), 7ul)), kNone,
       "!   ; Server s1 has 7 chunks."},
      {"unplaced values follow a semicolon",
       Message(Major, "Lost %1%.", MakeParams(std::string("f"), 3, std::string("x"))), kNone,
       "!!! ; Lost f.;3, x"},
      {"one unplaced digit is enough for the message's extras",
       Message(Info, "Count.", MakeParams(7)), kNone, ".   ; Count.;7"},
      {"unknown level keeps the reset",
       Message(3, "Odd."),
       {false, false, false, true},
       "?   ; Odd.\033[000m"},
      {"null text", Message(Raredump, nullptr), kNone, "... ; "},
      {"contexts in order, with their values",
       Message(Info, "Hi.", Params(), Database()->Join(server)),
       {false, true, false, false},
       ".   ; Database: Server[h:1]: Hi."},
      {"unplaced context values follow the label",
       Message(Info, "Hi.", Params(), disk->Join(shelf)),
       {false, true, false, false},
       ".   ; Disk5: Shelf12: Hi."},
      {"contexts off", Message(Info, "Hi.", Params(), Database()), kNone, ".   ; Hi."},
  };
  for (const auto& test : cases) EXPECT_EQ(Line(test.message, test.flags), test.line) << test.name;

  // The thread number and the sequence number print unsigned.
  const LogMessage high_thread(LogMessageHead{Info, kMay17, -2}, Text("Hi."), nullptr, Params());
  // As 32 unsigned bits, -2 is 4294967296 - 2 = 4294967294; signed output would show #-1 and [-2].
  EXPECT_EQ(Line(high_thread, {true, false, false, false}, UINT64_MAX),
            ".   ; #18446744073709551615 [4294967294] Hi.");

  // Every level's marker and colour.
  const std::pair<uint8_t, std::string> colours[] = {
      {Debug, "\033[38;5;6m    "},   {Info, "\033[38;5;14m.   "},
      {Event, "\033[38;5;10m..  "},  {Raredump, "\033[38;5;15m... "},
      {Warning, "\033[38;5;3m!   "}, {Minor, "\033[38;5;11m!!  "},
      {Major, "\033[38;5;1m!!! "},   {Critical, "\033[38;5;13m!!!!"},
  };
  // int{level} keeps failure messages readable, since a uint8_t would be streamed as a character.
  for (const auto& [level, prefix] : colours) {
    EXPECT_EQ(Line(Message(level, "m"), {false, false, false, true}), prefix + "; m\033[000m")
        << int{level};
  }
}

TEST(LogTextRecordTest, LocalTimeFollowsTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the string getenv returned; afterwards saved only
  // tells whether TZ was set.
  const std::string saved_zone = saved ? saved : "";
  // POSIX counts offsets westward, so -3 lies east and 08:03:59 UTC prints as 11:03:59.
  setenv("TZ", "XST-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  UseLocalTimeInText(true);
  EXPECT_EQ(Line(Message(Info, "Local."), {false, false, true, false}),
            ".   ; 2024-05-17 11:03:59.000005 Local.");
  // TZ still names the eastern zone here, so this line shows that the switch alone selects UTC.
  UseLocalTimeInText(false);
  EXPECT_EQ(Line(Message(Info, "Utc."), {false, false, true, false}),
            ".   ; 2024-05-17 08:03:59.000005 Utc.");
  // An unset TZ differs from an empty one, so it is restored by unsetting.
  if (saved) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library reread TZ, so later tests in this process see the restored zone.
  tzset();
}

TEST(LogTextRecordTest, SyslogBodyAndPriority) {
  UseLocalTimeInText(false);
  LogTextRecord record(Message(Major, "Lost %1%.", MakeParams(9), Database()), 7);
  std::ostringstream body;
  // The body carries no level marker or colour; the level reaches syslog as the priority instead.
  record.WriteBody(body, true, true, false);
  EXPECT_EQ(body.str(), "#7 [1234] Database: Lost 9.");

  // Event and Raredump share LOG_NOTICE. 0 and 3 are none of the eight levels and get the most
  // urgent priority.
  const std::pair<uint8_t, int> priorities[] = {
      {Debug, LOG_DEBUG},     {Info, LOG_INFO}, {Event, LOG_NOTICE}, {Raredump, LOG_NOTICE},
      {Warning, LOG_WARNING}, {Minor, LOG_ERR}, {Major, LOG_CRIT},   {Critical, LOG_ALERT},
      {0, LOG_EMERG},         {3, LOG_EMERG},
  };
  for (const auto& [level, priority] : priorities) {
    EXPECT_EQ(GetSyslogPriority(level), priority) << int{level};
  }
}

}  // namespace
}  // namespace LoggingLib
