// Console handlers, direct writing to the standard streams and Error::Print.
#include "common/console.h"

#include <iostream>
#include <string>
#include <utility>

#include "common/locker.h"
#include "common/spinlock.h"
#include "trace/formatter.h"

namespace Vardent {

namespace {

using SpinLocker = Locker<void, Spin, &Spin::Lock, &Spin::Unlock>;

// One per standard stream. Destroyed at exit: the handler first, then its lock.
struct Console {
  Spin lock;
  ConsoleHandler handler;  // guarded by lock
};

Console& StdoutConsole() {
  static Console console;
  return console;
}

Console& StderrConsole() {
  static Console console;
  return console;
}

void WriteLine(std::ostream& stream, const Trace::Text& message, const Trace::Params& params) {
  if (message.Get() == nullptr) return;
  std::string line(message.Get());
  if (!params.Empty()) {
    Trace::ParamsToTextConverter converter(&line);
    params(converter);
  }
  line.push_back('\n');
  // One write, so that the newline stays with its line.
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

void PrintLine(Console& console, std::ostream& stream, Trace::Text&& message,
               Trace::Params&& params) {
  ConsoleHandler handler;
  {
    // A copy, so that the handler runs unlocked and survives its replacement.
    SpinLocker locker(&console.lock);
    handler = console.handler;
  }
  if (handler) {
    handler(std::move(message), std::move(params));
    return;
  }
  WriteLine(stream, message, params);
}

void Replace(Console& console, ConsoleHandler&& handler) {
  SpinLocker locker(&console.lock);
  console.handler.swap(handler);
  handler = nullptr;
}

}  // namespace

void PrintToStdout(Trace::Text message, Trace::Params params) {
  PrintLine(StdoutConsole(), std::cout, std::move(message), std::move(params));
}

void PrintToStderr(Trace::Text message, Trace::Params params) {
  PrintLine(StderrConsole(), std::cerr, std::move(message), std::move(params));
}

void PrintToStderr(Trace::Text message, const Error& error) {
  PrintToStderr(std::move(message), Trace::MakeParams(error));
}

void SetConsoleHandlers(ConsoleHandler&& stdout_handler, ConsoleHandler&& stderr_handler) {
  Replace(StdoutConsole(), std::move(stdout_handler));
  Replace(StderrConsole(), std::move(stderr_handler));
}

// Used where an error can only be reported (destructors, callbacks), so a
// failing handler must not turn the report into a throw: the line then goes
// to standard error directly, and is dropped only when that fails too.
void Error::Print() const {
  const auto make_message = [] { return Trace::Text(VARDENT_STATIC_TEXT("Error: %1%.")); };
  try {
    PrintToStderr(make_message(), *this);
  } catch (...) {
    try {
      WriteLine(std::cerr, make_message(), Trace::MakeParams(*this));
    } catch (...) {
    }
  }
}

}  // namespace Vardent
