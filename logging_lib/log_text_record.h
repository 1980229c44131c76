// A log message rendered as a text line for the standard streams and for syslog.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "logging_lib/log_message.h"
#include "logging_lib/log_record.h"

namespace LoggingLib {

// Timestamps of text lines in local time (true) or UTC (false, the initial
// setting). Set once while logging is configured, before any line is rendered.
void UseLocalTimeInText(bool local);

// The syslog priority of a level: Debug 7, Info 6, Event and Raredump 5,
// Warning 4, Minor 3, Major 2, Critical 1, any other value 0.
int GetSyslogPriority(uint8_t level);

// The texts of one message and of its contexts, rendered once with their
// values, then written in the form each passing text output asks for. Built,
// used and destroyed on the log writer thread while it handles the message.
//
// The stream line, without the final newline:
//   [colour] marker "; " [#seq " [" thread "] "] [YYYY-MM-DD hh:mm:ss.uuuuuu " "]
//   [context extras ": "]... message [";" extras] [reset]
// where the marker is four characters per level ("    ", ".   ", "..  ",
// "... ", "!   ", "!!  ", "!!! ", "!!!!", "?   " for any other value) and the
// extras are the values that found no placeholder, joined with ", ".
class LogTextRecord final : public LogRecordBase {
 public:
  // A rendered text and the values that had no placeholder in it.
  struct Entry {
    std::string text;
    std::string extras;
  };

  LogTextRecord(const LogMessage& message, uint64_t sequence);
  LogTextRecord(const LogTextRecord&) = delete;
  LogTextRecord& operator=(const LogTextRecord&) = delete;
  ~LogTextRecord() = default;

  // The message's text first, then one per context; a null text is empty.
  void WriteText(const Vardent::Trace::Text& text) override;
  // Fills the values into the text written last.
  void WriteParams(const Vardent::Trace::Params& params) override;

  void WriteLine(std::ostream& out, bool withHeader, bool withContexts, bool withTimestamp,
                 bool colour) const;
  // Header, timestamp, contexts and message: the line without marker and colour.
  void WriteBody(std::ostream& out, bool withHeader, bool withContexts, bool withTimestamp) const;

  const Entry& GetMessage() const { return message_; }
  const std::vector<Entry>& GetContexts() const { return contexts_; }

 private:
  void AddText(const char* text);
  void WriteTimestamp(std::ostream& out) const;

  Entry message_;
  int64_t time_;  // nanoseconds since the Unix epoch
  std::vector<Entry> contexts_;
  uint8_t level_;
  uint32_t thread_;
  uint64_t sequence_;
  // The entry the next WriteParams completes; null before the first text.
  Entry* current_ = nullptr;
};

}  // namespace LoggingLib
