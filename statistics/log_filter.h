// The statistic filter that writes every ticket passing through it to the log.
#pragma once

#include <memory>
#include <string>

#include "logging_lib/logging_class.h"
#include "statistics/filters.h"

namespace StatisticLib::Filters {

// Logs each ticket at Debug as "<name>:<kind><value>" ("Files:+1") and
// passes it on. A non-empty element text becomes the log context of these
// messages. Costs a bit test per ticket while Debug is disabled for it.
class Log final : public Text, public LoggingLib::LoggingClass {
 public:
  explicit Log(std::string text);

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
};

}  // namespace StatisticLib::Filters
