// The raising helpers that the database's namespace handlers share.
#pragma once

#include "common/exception.h"
#include "logging_lib/logging_class.h"

namespace Vardent::database_internal {

constexpr char kSourceFile[] = "metadata_server/database";

// The codes of the handlers' refusals.
constexpr unsigned kParametersCode = 0x980007;
constexpr unsigned kNotFoundCode = 0x980028;
constexpr unsigned kSizeCode = 0x980029;
constexpr unsigned kDifferenceCode = 0x98002A;
constexpr unsigned kIndexCode = 0x98002B;
constexpr unsigned kNameCode = 0x98002C;
constexpr unsigned kFragmentExistsCode = 0x98002F;
constexpr unsigned kNotDirectoryCode = 0x9800A0;
constexpr unsigned kNoDirectoryCode = 0x9800A2;
constexpr unsigned kObjectExistsCode = 0x9800A3;
constexpr unsigned kWrongFragmentCode = 0x9801F7;
constexpr unsigned kTargetExistsCode = 0x98041A;
constexpr unsigned kFlagsCode = 0x988072;

// Logs the refusal at Minor, then throws it.
template <class E>
[[noreturn]] void Reject(LoggingLib::LoggingClass const& logger, E const& error) {
  VARDENT_LOG(logger, LoggingLib::Minor, "%1%", error);
  throw error;
}

}  // namespace Vardent::database_internal

// A refusal raised from `function` of the database source; logged at Minor first.
#define DATABASE_REJECT(code, function, message, ...)                                           \
  ::Vardent::database_internal::Reject(                                                         \
      *this, VARDENT_ERROR(code, ::Vardent::database_internal::kSourceFile, __LINE__, function, \
                           message __VA_OPT__(, ) __VA_ARGS__))
// The same, without the log line.
#define DATABASE_THROW(code, function, message, ...)                                 \
  VARDENT_THROW(code, ::Vardent::database_internal::kSourceFile, __LINE__, function, \
                message __VA_OPT__(, ) __VA_ARGS__)
