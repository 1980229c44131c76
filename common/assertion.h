// The fatal assertion: broken invariants end the process instead of throwing.
#pragma once

namespace Vardent {

// Writes "\nAssertion fail. File: '<file>'. Function: '<function>'. Line: <line>.\n"
// to standard error, waits a second so that the text can reach its reader,
// then aborts. Never returns.
[[noreturn]] void FailAssertion(const char* file, const char* function, unsigned line) noexcept;

}  // namespace Vardent

// Ends the process through FailAssertion when `condition` is false. The file
// text and line are the site's fixed values, as for VARDENT_THROW.
#define VARDENT_ASSERT(condition, file, line, function)     \
  do {                                                      \
    if (!(condition)) [[unlikely]]                          \
      ::Vardent::FailAssertion((file), (function), (line)); \
  } while (false)
