// Raising the error of a failed thread-library lock call.
#pragma once

#include <cstdint>

#include "common/exception.h"

namespace Vardent::internal {

// Lock calls return their error number instead of setting errno; the cause
// names the same site as the thrown error.
template <unsigned Code>
[[noreturn]] void ThrowLockError(int result, uint32_t line, Trace::StaticText& file,
                                 Trace::StaticText& function, Trace::StaticText& message) {
  throw ErrorT<Code>(line, Trace::Text(file), Trace::Text(function), Trace::Text(message),
                     PosixError(result, line, Trace::Text(file), Trace::Text(function)));
}

}  // namespace Vardent::internal
