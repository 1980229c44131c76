// The log writer module: owns the log queue and outputs; its thread drains the queue to them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/funnel_queue.h"
#include "common/module.h"
#include "logging_lib/log_message.h"
#include "logging_lib/settings.h"

namespace LoggingLib {

class SyslogOutput;

// Set once the log writer has read its configuration and cleared when it is
// destroyed; while it is clear every level of every logging object is off.
bool IsLoggingConfigured();

// Every log message of the process is pushed into the writer's lock-free
// queue; one thread takes them out in order and writes each to the outputs
// whose filters pass it, in this order: the binary log file, then the
// standard log, output and error streams, then syslog.
//
// Messages given to Enqueue before Start or after Stop are dropped. While
// the writer runs, console lines become log messages of the "Low Level"
// context: standard output at level Event, standard error at level Major.
//
// When the queue holds more than OverloadThreshold (and HighLoadThreshold)
// messages, the writer drops the oldest down to HighLoadThreshold. Producers
// themselves drop once it holds kHardBoundFactor times the larger threshold,
// so a stalled output cannot grow it without limit. Every drop is reported
// as "Log queue overflow. %1% messages dropped".
//
// Configured, started, stopped and destroyed on one thread, in that order;
// settings are read once (a reload changes nothing).
class LogWriter : public Vardent::Module<LogWriter> {
 public:
  static constexpr uint64_t kHardBoundFactor = 2;
  // After a binary log file failed to open, or a write or flush into it
  // failed, no new file is begun for this long.
  static constexpr Vardent::Clock::duration kOpenRetryPause = std::chrono::seconds(60);
  // Records written since the last successful flush before the writer
  // flushes anyway: what a failed write can take back stays this short.
  static constexpr size_t kMaxUnflushedRecords = 1024;
  // How long the idle writer sleeps between looks at the queue.
  static constexpr std::chrono::nanoseconds kIdleWait = std::chrono::milliseconds(10);
  static constexpr char kFileSuffix[] = ".blg";

  using ClockFunction = Vardent::ClockFunction;

  LogWriter();
  ~LogWriter() override;

  // Reads "LoggingSettings" (required) of the service section: the outputs
  // "Clog", "Cout", "Cerr", "Syslog" and "Binary" and the "Queue"; each
  // output exists only when its element does. Applies the retention policy
  // once, then lets logging objects compute their masks.
  void LoadConfiguration(const Vardent::Xml::Section& section) override;
  void UpdateConfiguration(const Vardent::Xml::Section& section) override;

  // Opens syslog under the service section's name, starts the writer thread
  // and takes over the console. Throws when the thread cannot be started.
  void Start();
  // Gives the console back, writes everything queued so far and ends the
  // writer thread.
  void Stop();

  // Moves the message into the queue while running; otherwise leaves it to
  // the caller, which destroys it. Any thread, no lock.
  void Enqueue(LogMessage& message);
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  // The levels the outputs pass for objects without context.
  uint8_t GetGlobalMask() const { return global_mask_; }
  // All outputs' filters combined; null before configuration.
  const std::shared_ptr<Filters::Filter>& GetCombinedFilter() const { return combined_filter_; }

  // The path of a binary log file begun now: the prefix, the time to the
  // millisecond (UTC unless local time is set) and ".blg".
  std::string MakeFileName() const;
  // Deletes the oldest binary log files while all of them together exceed
  // the retention size; failures are logged, never thrown.
  void ApplyRetentionPolicy();

  // Seams for tests, set before Start: where syslog lines go and the clock
  // that times the pause after a failed open.
  void SetSyslogOutput(std::shared_ptr<SyslogOutput> output);
  void SetClock(ClockFunction clock) { clock_ = clock; }

 private:
  enum TextOutput { kClog, kCout, kCerr, kSyslog, kTextOutputCount };

  void WritingLogFile();
  // Removes the oldest messages under overload; returns how many.
  unsigned long DropOverflow();
  // Numbers the message and writes it to every output that passes it.
  void WriteMessage(std::ofstream& file, LogMessage& message, unsigned long& sequence);
  void WriteText(const LogMessage& message, unsigned long sequence);
  // Begins a new binary log file, never over an existing one, unless the
  // pause after a failure still runs; logs a failed open.
  void OpenLogFile(std::ofstream& file, unsigned long sequence);
  // Flushes the file; a failure ends it as a failed write does.
  void FlushLogFile(std::ofstream& file);
  // Closes a full or failed file and makes room for the next. A file whose
  // write failed is cut back to its last whole record, or removed when none
  // is left, and no new file is begun until the pause has passed.
  void CloseLogFile(std::ofstream& file);
  // Once per loss episode: how many records the binary log lost, on the
  // error console, which the log itself also takes while it runs.
  void ReportLoss();
  std::string MakeFileName(uint64_t microseconds) const;
  void InstallConsoleHandlers();

  Vardent::FunnelQueue<LogMessage> queue_;
  // Set by Start and cleared by Stop on the main thread; read by producers.
  std::atomic<bool> running_{false};
  // Messages producers dropped at the hard bound, not yet reported.
  std::atomic<uint64_t> rejected_{0};
  std::string syslog_identity_;
  std::thread writer_thread_;

  // Written while configuring, before Start; read-only afterwards.
  std::array<TextOutputSettings, kTextOutputCount> text_outputs_;
  BinaryOutputSettings binary_output_;
  uint8_t global_mask_ = 0;
  std::shared_ptr<Filters::Filter> combined_filter_;
  QueueSettings queue_settings_;
  uint64_t hard_bound_ = 0;

  // The binary file's state; the writer thread's alone.
  std::string file_path_;
  // Bytes written into the open file, which starts empty: its write
  // position without asking the system.
  uint64_t file_size_ = 0;
  // Bytes known to be in the file: its size at the last successful flush.
  uint64_t flushed_size_ = 0;
  // Where each record written since then ends, ascending.
  std::vector<uint64_t> unflushed_ends_;
  // Set after a failed open or write: no new file before paused_at_ plus
  // kOpenRetryPause.
  bool paused_ = false;
  Vardent::Clock::time_point paused_at_{};
  // A loss episode runs from a failed write to the next successful flush:
  // the records the binary output dropped meanwhile and the first file.
  bool losing_ = false;
  uint64_t lost_records_ = 0;
  std::string lost_file_;

  std::shared_ptr<SyslogOutput> syslog_;  // used by the writer thread while it runs
  ClockFunction clock_ = &Vardent::Clock::now;
};

}  // namespace LoggingLib
