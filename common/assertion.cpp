// Reporting a broken invariant and ending the process.
#include "common/assertion.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace Vardent {

namespace {
constexpr unsigned kSecondsBeforeAbort = 1;
}  // namespace

void FailAssertion(const char* file, const char* function, unsigned line) noexcept {
  try {
    std::ostringstream text;
    text << "\nAssertion fail. File: '" << (file != nullptr ? file : "") << "'. Function: '"
         << (function != nullptr ? function : "") << "'. Line: " << line << ".\n";
    const std::string message = text.str();
    // One write, so that lines of other threads cannot split it.
    std::cerr.write(message.data(), static_cast<std::streamsize>(message.size()));
    std::cerr.flush();
  } catch (...) {
    // The process ends anyway; a failed report must not stop that.
  }
  sleep(kSecondsBeforeAbort);
  std::abort();
}

}  // namespace Vardent
