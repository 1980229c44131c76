// Settings of the log outputs and the log queue, and their readers of "LoggingSettings".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vardent::Xml {
class Section;
}

namespace LoggingLib {

namespace Filters {
class Filter;
}

// One text output: Clog, Cout, Cerr or Syslog. Booleans are written "0" or
// "1" in the configuration.
struct TextOutputSettings {
  // Which messages the output writes; null: it writes nothing.
  std::shared_ptr<Filters::Filter> filter;
  bool WithHeader = false;  // sequence number and thread
  bool WithContexts = true;
  bool WithTimestamp = true;  // ignored by Syslog
  // Not configured: set from whether the stream is a terminal.
  bool UseColours = false;  // ignored by Syslog
};

// The binary log files. Sizes are given in MiB in the configuration and kept
// in bytes here.
struct BinaryOutputSettings {
  static constexpr uint64_t kDefaultLogFileSizeLimit = uint64_t{128} << 20;

  // Which messages go to the binary log; null: no binary log.
  std::shared_ptr<Filters::Filter> filter;
  std::string LogFilePrefix;  // may contain directories
  // A file is closed and another begun once it has reached this size.
  uint64_t LogFileSizeLimit = kDefaultLogFileSizeLimit;
  // The oldest files are deleted while all together are larger; 0: no limit,
  // otherwise at least twice LogFileSizeLimit.
  uint64_t RetentionSize = 0;
  bool UseLocalTime = false;  // file names in local time instead of UTC
};

// When the log writer sheds load.
struct QueueSettings {
  // Above this many queued messages the oldest are dropped...
  uint64_t OverloadThreshold = 0x80000;
  // ...until this many are left.
  uint64_t HighLoadThreshold = 0x40000;
};

// Each reader changes only what its element gives, the rest keeping the
// defaults above, and throws the configuration errors ("No such tag name:
// %1%." for a missing required key, "The check parameter %1% ended with
// error." for a rejected value).

// The filter ("Filter"; every level but Debug without one) and "WithHeader",
// "WithContexts", "WithTimestamp". An element that exists, even empty,
// enables its output.
void LoadTextOutput(TextOutputSettings& settings, const Vardent::Xml::Section& element);

// "Binary": the filter; "LogFilePrefix" (required, text); "LogFileSizeLimit"
// (MiB); "RetentionPolicy" > "Limits" > "Size" (MiB, required once "Limits"
// exists, at least twice the file size limit); "UseLocalTime" (a flag).
void LoadBinaryOutput(BinaryOutputSettings& settings, const Vardent::Xml::Section& element);

// "Queue": "OverloadThreshold" and "HighLoadThreshold", both required.
void LoadQueueSettings(QueueSettings& settings, const Vardent::Xml::Section& element);

}  // namespace LoggingLib
