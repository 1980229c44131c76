// Test helpers for the log writer: captured streams, a stand-in syslog, configured writers.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_test_util.h"
#include "common/wait_test_util.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/syslog_output.h"
#include "logging_lib/xml_test_util.h"

namespace LoggingLib::testing {

// Replaces the buffers of std::clog, std::cout and std::cerr while it lives.
// Make it before the writer starts and read it after the writer stopped (or
// through Wait, which only reads what is complete).
class CapturedStreams {
 public:
  CapturedStreams()
      : clog_(std::clog.rdbuf(log_.rdbuf())),
        cout_(std::cout.rdbuf(out_.rdbuf())),
        cerr_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CapturedStreams() {
    std::clog.rdbuf(clog_);
    std::cout.rdbuf(cout_);
    std::cerr.rdbuf(cerr_);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::string Log() const { return log_.str(); }
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }

 private:
  std::ostringstream log_, out_, err_;
  std::streambuf* clog_;
  std::streambuf* cout_;
  std::streambuf* cerr_;
};

// Text lines without terminal colours, which depend on where the test runs.
inline std::string WithoutColours(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      const size_t end = text.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

// Records what the writer hands to syslog. With a gate, the first line's
// Write blocks until Release, which stalls the writer thread.
class FakeSyslog final : public SyslogOutput {
 public:
  explicit FakeSyslog(bool gated = false) : gated_(gated) {}

  void Open(const char* identity) override {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity != nullptr ? identity : "";
    ++opened_;
  }
  void Write(int priority, const std::string& text) override {
    std::unique_lock<std::mutex> lock(mutex_);
    lines_.emplace_back(priority, text);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !gated_; });
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }
  // Waits until `count` lines arrived; false after the wait bound.
  bool WaitLines(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Vardent::testing::kWaitBound,
                             [&] { return lines_.size() >= count; });
  }
  std::vector<std::pair<int, std::string>> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string Identity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
  }
  int Opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  int Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_;
  std::vector<std::pair<int, std::string>> lines_;
  std::string identity_;
  int opened_ = 0;
  int closed_ = 0;
};

// A writer configured with `settings`, the content of "LoggingSettings".
inline std::unique_ptr<LogWriter> MakeWriter(const std::string& settings,
                                             std::shared_ptr<SyslogOutput> syslog = nullptr) {
  auto writer = std::make_unique<LogWriter>();
  writer->SetSyslogOutput(syslog ? std::move(syslog) : std::make_shared<FakeSyslog>());
  const auto section = ParseElement(
      "<MetadataServer><LoggingSettings>" + settings + "</LoggingSettings></MetadataServer>",
      "MetadataServer");
  writer->LoadConfiguration(*section);
  return writer;
}

// Polls `done` for at most the wait bound.
inline bool WaitUntil(const std::function<bool()>& done) { return Vardent::testing::WaitFor(done); }

using Vardent::testing::TempDir;

}  // namespace LoggingLib::testing
