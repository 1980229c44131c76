// Test helpers for the disk health classes: the log lines and statistics they publish.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "logging_lib/log_writer_test_util.h"
#include "statistics/statistic_test_util.h"

namespace Vardent::testing {

// A log writer printing to captured standard output and a statistics module
// that keeps every flow's last value. Monitors made while it lives log and
// publish into it.
class DiskHealthOutputs {
 public:
  DiskHealthOutputs() {
    statistic_.LoadConfiguration(*StatisticLib::testing::ServiceSection(
        StatisticLib::testing::StatisticSection(dump_, 1, "<Last/>")));
    statistic_.SetRunning(true);
    StartWriter();
  }
  ~DiskHealthOutputs() {
    if (writer_) writer_->Stop();
    statistic_.SetRunning(false);
  }

  // The lines logged since the last call.
  std::vector<std::string> TakeLogLines() {
    writer_->Stop();
    writer_.reset();
    const std::string text = LoggingLib::testing::WithoutColours(streams_.Out());
    std::vector<std::string> lines;
    std::istringstream in(text.substr(consumed_));
    consumed_ = text.size();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    StartWriter();
    return lines;
  }

  // Every flow's last value, as the dump writes it.
  std::map<std::string, std::string> Flows() {
    EXPECT_TRUE(statistic_.RunPass(Clock::now() + std::chrono::hours(++dumps_)));
    std::map<std::string, std::string> flows;
    std::istringstream in(StatisticLib::testing::WithoutTimestamp(ReadFile(dump_)));
    for (std::string line; std::getline(in, line);) {
      const size_t equals = line.rfind('=');
      flows[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return flows;
  }

 private:
  void StartWriter() {
    writer_ = LoggingLib::testing::MakeWriter("<Cout><WithTimestamp>0</WithTimestamp></Cout>");
    writer_->Start();
  }

  TempDir dir_;
  const std::string dump_ = dir_ / "statistics.dump";
  StatisticLib::testing::ManualStatistic statistic_;
  LoggingLib::testing::CapturedStreams streams_;
  std::unique_ptr<LoggingLib::LogWriter> writer_;
  size_t consumed_ = 0;
  int dumps_ = 0;
};

}  // namespace Vardent::testing
