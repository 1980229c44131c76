// The statistic filter that writes every ticket passing through it to the log.
#include "statistics/log_filter.h"

#include <utility>

#include "common/exception.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"

namespace StatisticLib::Filters {

Log::Log(std::string text) : Text(std::move(text)) {
  if (!text_.empty()) {
    AddContext(std::make_shared<const LoggingLib::LogContext>(
        Vardent::Trace::Text(VARDENT_STATIC_TEXT("%1%")), text_));
  }
}

std::unique_ptr<Ticket> Log::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  // Within this class its own name hides the base's Log calls.
  LoggingLib::LoggingClass const& logger = *this;
  VARDENT_LOG(logger, LoggingLib::Debug, "%1%:%2%%3%", ticket->GetName(),
              std::string(1, static_cast<char>(ticket->GetType())), ticket->GetAmount());
  return std::move(ticket);
}

}  // namespace StatisticLib::Filters
