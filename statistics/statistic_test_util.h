// Test helpers for the statistics module: a module driven by hand and its configuration.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "common/file_test_util.h"
#include "logging_lib/xml_test_util.h"
#include "statistics/statistic.h"
#include "xml/section.h"

namespace StatisticLib::testing {

using Vardent::testing::ReadFile;

// A module whose passes the test makes itself, in place of the thread.
class ManualStatistic : public Statistic {
 public:
  using Statistic::RunPass;
  using Statistic::SetRunning;
};

// The service section around `content`.
inline std::shared_ptr<Vardent::Xml::Section> ServiceSection(const std::string& content) {
  return LoggingLib::testing::ParseElement("<MetadataServer>" + content + "</MetadataServer>",
                                           "MetadataServer");
}

// A "Statistic" section with a dump period in seconds and the filter element's content.
inline std::string StatisticSection(const std::string& file, int period_seconds,
                                    const std::string& filter) {
  return "<Statistic><DumpFileName>" + file + "</DumpFileName><DumpPeriod><Seconds>" +
         std::to_string(period_seconds) + "</Seconds></DumpPeriod><Filter>" + filter +
         "</Filter></Statistic>";
}

// The dump without its "Timestamp" line.
inline std::string WithoutTimestamp(const std::string& dump) {
  std::istringstream lines(dump);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Timestamp=", 0) != 0) result += line + "\n";
  }
  return result;
}

// Runs a pass of `statistics` at `at` that must write `file`, then returns
// the dump's lines ("name=value\n") that `keep` accepts, those at 0 left out.
template <class Keep>
std::string DumpedLines(ManualStatistic& statistics, Vardent::Clock::time_point at,
                        const std::string& file, Keep keep) {
  if (!statistics.RunPass(at)) return "no dump";
  std::istringstream lines(ReadFile(file));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    const bool zero = line.size() >= 2 && line.compare(line.size() - 2, 2, "=0") == 0;
    if (!zero && keep(line)) kept += line + "\n";
  }
  return kept;
}

}  // namespace StatisticLib::testing
