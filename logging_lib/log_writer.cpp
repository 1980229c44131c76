// The log writer module: configuration, start and stop, the queue and the writer thread.
#include "logging_lib/log_writer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/exception.h"
#include "logging_lib/filters.h"
#include "logging_lib/level.h"
#include "logging_lib/log_binary_record.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/syslog_output.h"
#include "trace/formatter.h"
#include "xml/section.h"

namespace LoggingLib {

namespace {

using Vardent::Trace::Params;
using Vardent::Trace::Text;

constexpr int kStdoutDescriptor = 1;
constexpr int kStderrDescriptor = 2;
constexpr char kTextOutputNames[][8] = {"Clog", "Cout", "Cerr", "Syslog"};

// Published with release once the writer's filters and mask are complete.
std::atomic<bool> logging_configured{false};
// The number of the last message handed to the outputs, kept across writer
// threads so numbering goes on after a restart.
std::atomic<uint64_t> last_sequence{0};

// Console lines are logged through it, under the "Low Level" context.
LoggingClass& LowLevelLogger() {
  static LoggingClass logger;
  return logger;
}

uint64_t HardBound(const QueueSettings& settings) {
  const uint64_t larger = std::max(settings.OverloadThreshold, settings.HighLoadThreshold);
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  return larger > limit / LogWriter::kHardBoundFactor ? limit
                                                      : larger * LogWriter::kHardBoundFactor;
}

LogMessage MakeMessage(int level, Text&& text, Params&& params = Params()) {
  return LogMessage(level, std::move(text), nullptr, std::move(params));
}

// A console line becomes a log message when some output takes its level. It
// is written to its own stream directly too, unless an output bound to that
// stream writes it, so a line printed is never lost from the console.
void HandleConsoleLine(std::ostream& stream, int level, uint8_t stream_levels, Text&& text,
                       Params&& params) {
  LogWriter* const writer = LogWriter::Instance();
  const LoggingClass& logger = LowLevelLogger();
  const bool logged = writer != nullptr && writer->IsRunning() && logger.IsEnabled(level);
  const bool printed = !logged || (stream_levels & level) == 0;
  if (printed) Vardent::WriteConsoleLine(stream, text, params);
  if (!logged) return;
  LogMessage message(level, std::move(text), logger.GetContext(), std::move(params));
  writer->Enqueue(message);
  // Still holding its text, the message was refused: the writer stopped
  // meanwhile or its queue is at the hard bound.
  if (!printed && message.GetText().Get() != nullptr) {
    Vardent::WriteConsoleLine(stream, message.GetText(), message.GetParams());
  }
}

}  // namespace

bool IsLoggingConfigured() { return logging_configured.load(std::memory_order_acquire); }

LogWriter::LogWriter() : hard_bound_(HardBound(queue_settings_)), syslog_(MakeSystemSyslog()) {}

LogWriter::~LogWriter() {
  logging_configured.store(false, std::memory_order_release);
  // A writer started but never stopped still ends its thread in order.
  if (writer_thread_.joinable()) Stop();
}

void LogWriter::LoadConfiguration(const Vardent::Xml::Section& section) {
  syslog_identity_ = section.GetName();
  const std::shared_ptr<Vardent::Xml::Section> settings = section["LoggingSettings"];
  for (int output = kClog; output < kTextOutputCount; ++output) {
    if (const auto element = settings->FindChild(kTextOutputNames[output])) {
      LoadTextOutput(text_outputs_[output], *element);
    }
  }
  if (const auto element = settings->FindChild("Binary")) {
    LoadBinaryOutput(binary_output_, *element);
  }
  if (const auto element = settings->FindChild("Queue")) {
    LoadQueueSettings(queue_settings_, *element);
  }
  hard_bound_ = HardBound(queue_settings_);

  text_outputs_[kCout].UseColours = isatty(kStdoutDescriptor) == 1;
  text_outputs_[kCerr].UseColours = isatty(kStderrDescriptor) == 1;
  text_outputs_[kClog].UseColours = isatty(kStderrDescriptor) == 1;
  UseLocalTimeInText(true);

  combined_filter_ = std::make_shared<Filters::Or>(std::vector<std::shared_ptr<Filters::Filter>>{
      text_outputs_[kClog].filter, text_outputs_[kCout].filter, text_outputs_[kCerr].filter,
      text_outputs_[kSyslog].filter, binary_output_.filter});
  global_mask_ = combined_filter_->LevelMask(nullptr);

  // Its failure reports are dropped: the writer does not run yet.
  ApplyRetentionPolicy();
  logging_configured.store(true, std::memory_order_release);
}

// Logging is configured once: a reload changes nothing.
void LogWriter::UpdateConfiguration(const Vardent::Xml::Section& /*section*/) {}

void LogWriter::SetSyslogOutput(std::shared_ptr<SyslogOutput> output) {
  syslog_ = std::move(output);
}

void LogWriter::Start() {
  syslog_->Open(syslog_identity_.empty() ? nullptr : syslog_identity_.c_str());
  running_.store(true, std::memory_order_release);
  try {
    writer_thread_ = std::thread(&LogWriter::WritingLogFile, this);
  } catch (...) {
    running_.store(false, std::memory_order_release);
    syslog_->Close();
    throw;
  }
  LogMessage starting =
      MakeMessage(Raredump, Text(VARDENT_STATIC_TEXT("--- Logging system starting. ---")));
  Enqueue(starting);
  InstallConsoleHandlers();
}

void LogWriter::InstallConsoleHandlers() {
  LoggingClass& logger = LowLevelLogger();
  // A writer started again keeps the context, but its filters may differ.
  if (!logger.GetContext()) {
    logger.AddContext(std::make_shared<const LogContext>(Text(VARDENT_STATIC_TEXT("Low Level"))));
  } else if (IsLoggingConfigured()) {
    logger.InitializeLevelMask();
  }
  const auto levels_of = [this, &logger](std::initializer_list<TextOutput> outputs) {
    uint8_t levels = 0;
    for (const TextOutput output : outputs) {
      const std::shared_ptr<Filters::Filter>& filter = text_outputs_[output].filter;
      if (filter) levels |= filter->LevelMask(logger.GetContext());
    }
    return levels;
  };
  // std::clog writes to standard error too.
  const uint8_t stdout_levels = levels_of({kCout});
  const uint8_t stderr_levels = levels_of({kClog, kCerr});
  Vardent::SetConsoleHandlers(
      [stdout_levels](Text&& text, Params&& params) {
        HandleConsoleLine(std::cout, Event, stdout_levels, std::move(text), std::move(params));
      },
      [stderr_levels](Text&& text, Params&& params) {
        HandleConsoleLine(std::cerr, Major, stderr_levels, std::move(text), std::move(params));
      });
}

void LogWriter::Stop() {
  Vardent::SetConsoleHandlers(Vardent::ConsoleHandler(), Vardent::ConsoleHandler());
  LogMessage stopping =
      MakeMessage(Raredump, Text(VARDENT_STATIC_TEXT("--- Logging system stopping. ---")));
  Enqueue(stopping);
  running_.store(false, std::memory_order_release);
  if (writer_thread_.joinable()) {
    writer_thread_.join();
    syslog_->Close();
  }
}

void LogWriter::Enqueue(LogMessage& message) {
  if (!running_.load(std::memory_order_acquire)) return;
  if (queue_.GetCount() >= hard_bound_) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.Push(std::move(message));
}

void LogWriter::WritingLogFile() {
  std::ofstream file;
  unsigned long sequence = last_sequence.load(std::memory_order_relaxed);
  for (;;) {
    // Read before draining: once it reads false, everything Stop enqueued
    // before clearing it is in sight and is written by the drain below.
    const bool stopping = !running_.load(std::memory_order_acquire);
    while (!queue_.IsEmpty() || rejected_.load(std::memory_order_relaxed) != 0) {
      if (!file.is_open() && binary_output_.filter) OpenLogFile(file, sequence);
      const unsigned long dropped =
          DropOverflow() + rejected_.exchange(0, std::memory_order_relaxed);
      if (dropped == 0) {
        LogMessage message = std::move(queue_.Front());
        queue_.PopFront();
        WriteMessage(file, message, sequence);
      } else {
        // Written directly: the queue is what overflowed.
        LogMessage report =
            MakeMessage(Major, Text(VARDENT_STATIC_TEXT("%1%.")),
                        Vardent::Trace::MakeParams(VARDENT_ERROR(
                            0x980095, "logging_lib/logging_lib", 206, "WritingLogFile",
                            "Log queue overflow. %1% messages dropped", dropped)));
        WriteMessage(file, report, sequence);
      }
    }
    if (stopping) break;
    if (file.is_open()) FlushLogFile(file);
    const timespec idle{0, kIdleWait.count()};
    nanosleep(&idle, nullptr);
  }
  if (file.is_open()) {
    FlushLogFile(file);  // a failure cuts and closes the file
    if (file.is_open()) file.close();
  }
  // The console is the writer's no more: this goes to standard error.
  if (losing_) ReportLoss();
  last_sequence.store(sequence, std::memory_order_relaxed);
}

unsigned long LogWriter::DropOverflow() {
  const uint64_t count = queue_.GetCount();
  if (count <= queue_settings_.OverloadThreshold || count <= queue_settings_.HighLoadThreshold) {
    return 0;
  }
  unsigned long dropped = 0;
  // A count above the head means producers still linking: they are left.
  while (queue_.GetCount() > queue_settings_.HighLoadThreshold && !queue_.IsEmpty()) {
    queue_.PopFront();
    ++dropped;
  }
  return dropped;
}

void LogWriter::WriteMessage(std::ofstream& file, LogMessage& message, unsigned long& sequence) {
  ++sequence;
  if (binary_output_.filter && binary_output_.filter->Match(message)) {
    if (file.is_open() && file.good()) {
      const LogBinaryRecord record(message, sequence);
      file.write(record.GetData(), static_cast<std::streamsize>(record.GetSize()));
      file_size_ += record.GetSize();
      unflushed_ends_.push_back(file_size_);
      if (!file.good() || file_size_ >= binary_output_.LogFileSizeLimit) {
        CloseLogFile(file);
      } else if (unflushed_ends_.size() >= kMaxUnflushedRecords) {
        FlushLogFile(file);
      }
    } else if (losing_) {
      ++lost_records_;
    }
  }
  WriteText(message, sequence);
}

void LogWriter::WriteText(const LogMessage& message, unsigned long sequence) {
  std::array<bool, kTextOutputCount> passes{};
  bool any = false;
  for (int output = kClog; output < kTextOutputCount; ++output) {
    const std::shared_ptr<Filters::Filter>& filter = text_outputs_[output].filter;
    passes[output] = filter && filter->Match(message);
    any = any || passes[output];
  }
  if (!any) return;

  const LogTextRecord record(message, sequence);
  std::ostream* const streams[] = {&std::clog, &std::cout, &std::cerr};
  for (int output = kClog; output < kSyslog; ++output) {
    if (!passes[output]) continue;
    const TextOutputSettings& settings = text_outputs_[output];
    std::ostringstream line;
    record.WriteLine(line, settings.WithHeader, settings.WithContexts, settings.WithTimestamp,
                     settings.UseColours);
    line << '\n';
    // One insertion, so that lines of other writers do not cut into it.
    *streams[output] << line.view();
    streams[output]->flush();
  }
  if (passes[kSyslog]) {
    const TextOutputSettings& settings = text_outputs_[kSyslog];
    std::ostringstream body;
    record.WriteBody(body, settings.WithHeader, settings.WithContexts, false);
    syslog_->Write(GetSyslogPriority(message.GetLevel()), body.str());
  }
}

}  // namespace LoggingLib
