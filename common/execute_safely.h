// Running a task so that its Error or standard exception is reported or
// returned instead of escaping into the caller's thread.
#pragma once

#include <functional>

#include "common/exception.h"

namespace Vardent {

// Runs `task` (nothing when it is empty) and reports a failing Error it
// throws as "Error in thread pool: {%1%}." and a standard exception as
// "std::exception in thread pool: %1%." on the error console. Never throws
// an Error or a standard exception.
void ExecuteSafely(const std::function<void()>& task);

// Runs `task` and returns success, or the Error it threw. Other exceptions
// pass through.
Error CallSafely(const std::function<void()>& task);

// A task that runs `task` through ExecuteSafely each time it is called.
std::function<void()> MakeSafe(std::function<void()>&& task);

}  // namespace Vardent
