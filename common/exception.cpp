// System-call causes and the shared success value.
#include "common/exception.h"

#include <cstring>

namespace Vardent {

namespace {

// The fixed place every ThrowApiFail cause names.
constexpr uint32_t kApiFailLine = 450;
constexpr const char kApiFailFile[] = "common/exception";
constexpr const char kApiFailFunction[] = "ThrowApiFail";

}  // namespace

PosixError::PosixError(int error_number, uint32_t line, Trace::Text file, Trace::Text function)
    : Error(static_cast<uint32_t>(error_number), line, std::move(file), std::move(function),
            [error_number] {
              char buffer[256];
              // GNU strerror_r returns either `buffer` or a static string;
              // the Text copies it before the buffer goes.
              return Trace::Text(strerror_r(error_number, buffer, sizeof(buffer)));
            }()) {}

const Error& Success() {
  static const Error success;
  return success;
}

namespace internal {

PosixError ApiFailCause(int error_number) {
  return VARDENT_POSIX_ERROR(error_number, kApiFailFile, kApiFailLine, kApiFailFunction);
}

Trace::Text ApiFailMessage() {
  return Trace::Text(VARDENT_STATIC_TEXT("System call failed with error: %1%."));
}

}  // namespace internal

}  // namespace Vardent
