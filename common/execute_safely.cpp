// Running tasks so that their failures are reported, never passed on.
#include "common/execute_safely.h"

#include <exception>
#include <string>
#include <utility>

#include "common/console.h"

namespace Vardent {

void ExecuteSafely(const std::function<void()>& task) {
  if (!task) return;
  // As CallSafely, without copying the success value on every task.
  try {
    try {
      task();
    } catch (const Error& error) {
      // A thrown success is no failure.
      if (error.GetCode() != 0) {
        PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("Error in thread pool: {%1%}.")), error);
      }
    }
  } catch (const std::exception& exception) {
    try {
      PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("std::exception in thread pool: %1%.")),
                    Trace::MakeParams(std::string(exception.what())));
    } catch (const Error&) {
      // The error console itself failed; nowhere is left to report to.
    } catch (const std::exception&) {
    }
  } catch (const Error&) {
    // The report of an Error failed; nowhere is left to report to.
  }
}

Error CallSafely(const std::function<void()>& task) {
  try {
    task();
  } catch (const Error& error) {
    return error;
  }
  return Success();
}

std::function<void()> MakeSafe(std::function<void()>&& task) {
  return [task = std::move(task)] { ExecuteSafely(task); };
}

}  // namespace Vardent
