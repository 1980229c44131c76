// Rendering of log messages as stream lines and syslog text.
#include "logging_lib/log_text_record.h"

#include <syslog.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "trace/formatter.h"

namespace LoggingLib {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMicrosecond = 1000;
constexpr char kReset[] = "\033[000m";
constexpr char kMarkerSeparator[] = "; ";
constexpr char kContextSeparator[] = ": ";
// No space follows, unlike the marker separator: the text "done" with the extra value 5 ends as
// "done;5".
constexpr char kExtrasSeparator[] = ";";

// Written by the configuring thread before the writer thread renders lines,
// read by the writer thread.
std::atomic<bool> local_time_in_text{false};

struct LevelStyle {
  const char* marker;  // always four characters
  const char* colour;  // one of the 256 terminal colours; empty for no level
};

// Expects exactly one Level bit. A combination of bits matches no case and falls to the default,
// which has a marker but no colour.
LevelStyle StyleOf(uint8_t level) {
  switch (level) {
    case Debug:
      return {"    ", "\033[38;5;6m"};
    case Info:
      return {".   ", "\033[38;5;14m"};
    case Event:
      return {"..  ", "\033[38;5;10m"};
    case Raredump:
      return {"... ", "\033[38;5;15m"};
    case Warning:
      return {"!   ", "\033[38;5;3m"};
    case Minor:
      return {"!!  ", "\033[38;5;11m"};
    case Major:
      return {"!!! ", "\033[38;5;1m"};
    case Critical:
      return {"!!!!", "\033[38;5;13m"};
    default:
      return {"?   ", ""};
  }
}

}  // namespace

// Relaxed order suffices because the flag publishes no other data; it has to be set before
// rendering begins.
void UseLocalTimeInText(bool local) { local_time_in_text.store(local, std::memory_order_relaxed); }

// In syslog a smaller number is more urgent, so an unknown level gets the most urgent priority
// rather than going unnoticed. Event and Raredump share one value, so the level cannot be
// recovered from it.
int GetSyslogPriority(uint8_t level) {
  switch (level) {
    case Debug:
      return LOG_DEBUG;
    case Info:
      return LOG_INFO;
    case Event:
    case Raredump:
      return LOG_NOTICE;
    case Warning:
      return LOG_WARNING;
    case Minor:
      return LOG_ERR;
    case Major:
      return LOG_CRIT;
    case Critical:
      return LOG_ALERT;
    default:
      return LOG_EMERG;
  }
}

// Message and contexts call back into WriteText and WriteParams. The message must write first,
// because the first text received becomes message_ and later ones become contexts.
LogTextRecord::LogTextRecord(const LogMessage& message, uint64_t sequence)
    : time_(message.GetTime()),
      level_(message.GetLevel()),
      thread_(static_cast<uint32_t>(message.GetThread())),
      sequence_(sequence) {
  message.Write(this);
  if (message.GetContexts()) message.GetContexts()->Write(this);
}

void LogTextRecord::WriteText(const Vardent::Trace::Text& text) {
  AddText(text.Get() != nullptr ? text.Get() : "");
}

void LogTextRecord::AddText(const char* text) {
  if (current_ == nullptr) {
    message_.text = text;
    current_ = &message_;
  } else {
    contexts_.push_back(Entry{text, std::string()});
    // Set again after each push_back, since growth may move the earlier entries. The pointer leads
    // into this object, which is why the record must not be copied.
    current_ = &contexts_.back();
  }
}

void LogTextRecord::WriteParams(const Vardent::Trace::Params& params) {
  // Without values the converter is skipped, so percent signs in the text stay as they are.
  if (params.Empty() || current_ == nullptr) return;
  Vardent::Trace::ParamsToTextConverter converter(&current_->text);
  converter.Fill(params);
  // The converter edits the entry's text in place. The leftover values are taken last, when all
  // placeholders have had their chance.
  converter.FinishPrintf();
  current_->extras = converter.TakeExtraParams();
}

// For a Warning with sequence 7, thread 42, text "disk full" and extra value 3, header on and the
// other options off, the line is "!   ; #7 [42] disk full;3".
void LogTextRecord::WriteLine(std::ostream& out, bool withHeader, bool withContexts,
                              bool withTimestamp, bool colour) const {
  const LevelStyle style = StyleOf(level_);
  if (colour) out << style.colour;
  out << style.marker << kMarkerSeparator;
  WriteBody(out, withHeader, withContexts, withTimestamp);
  if (colour) out << kReset;
}

void LogTextRecord::WriteBody(std::ostream& out, bool withHeader, bool withContexts,
                              bool withTimestamp) const {
  if (withHeader) out << '#' << sequence_ << " [" << thread_ << "] ";
  if (withTimestamp) WriteTimestamp(out);
  // Contexts are received after the message but printed before it, so they read as its prefix.
  if (withContexts) {
    // A context's values without placeholder follow its text directly.
    for (const Entry& context : contexts_)
      out << context.text << context.extras << kContextSeparator;
  }
  out << message_.text;
  if (!message_.extras.empty()) out << kExtrasSeparator << message_.extras;
}

void LogTextRecord::WriteTimestamp(std::ostream& out) const {
  // Floor division, so that a time before the epoch still has a microsecond
  // part in 0..999999.
  int64_t seconds = time_ / kNanosecondsPerSecond;
  int64_t nanoseconds = time_ % kNanosecondsPerSecond;
  // Division truncates towards zero, so -1 ns first gives 0 seconds and remainder -1. The
  // correction makes it second -1 with 999,999,999 ns, printed as .999999.
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += kNanosecondsPerSecond;
  }
  // Truncates rather than rounds, so the value cannot reach 1,000,000 and overflow its six digits.
  const long microseconds = static_cast<long>(nanoseconds / kNanosecondsPerMicrosecond);
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm fields{};
  char buffer[64];
  if (Vardent::BreakDownTime(local_time_in_text.load(std::memory_order_relaxed), &whole, &fields) !=
      nullptr) {
    // The year is widened before 1900 is added, so that a huge tm_year cannot overflow int. Months
    // count from 0 in tm, hence the + 1.
    std::snprintf(buffer, sizeof(buffer), "%lld-%02d-%02d %02d:%02d:%02d.%06ld ",
                  static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1, fields.tm_mday,
                  fields.tm_hour, fields.tm_min, fields.tm_sec, microseconds);
  } else {
    // No calendar for this time: the seconds since the epoch keep it readable.
    std::snprintf(buffer, sizeof(buffer), "%" PRId64 ".%06ld ", seconds, microseconds);
  }
  out << buffer;
}

}  // namespace LoggingLib
