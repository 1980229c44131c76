// The raising helpers that the database's namespace handlers share.
#pragma once

#include "common/exception.h"
#include "logging_lib/logging_class.h"

namespace Vardent::database_internal {

constexpr char kSourceFile[] = "metadata_server/database";

// Logs the refusal at Minor, then throws it.
template <class E>
[[noreturn]] void Reject(LoggingLib::LoggingClass const& logger, E const& error) {
  VARDENT_LOG(logger, LoggingLib::Minor, "%1%", error);
  throw error;
}

}  // namespace Vardent::database_internal

// A refusal raised from `function` of the database source; logged at Minor first.
#define DATABASE_REJECT(code, function, message, ...)                                    \
  ::Vardent::database_internal::Reject(                                                  \
      *this, VARDENT_ERROR(code, ::Vardent::database_internal::kSourceFile, __LINE__, function, \
                           message __VA_OPT__(, ) __VA_ARGS__))
// The same, without the log line.
#define DATABASE_THROW(code, function, message, ...)                                      \
  VARDENT_THROW(code, ::Vardent::database_internal::kSourceFile, __LINE__, function, message \
                    __VA_OPT__(, ) __VA_ARGS__)
