// Console handlers, direct writing to the standard streams and Error::Print.
#include "common/console.h"

#include <iostream>
#include <string>
#include <utility>

#include "common/locked.h"
#include "trace/formatter.h"

namespace Vardent {

namespace {

// One handler per standard stream. Read as a copy, so that a handler runs
// unlocked and survives its replacement; a replaced one is destroyed outside
// the lock, since its destructor may itself print.
using Console = Locked<ConsoleHandler>;

Console& StdoutConsole() {
  static Console console;
  return console;
}

Console& StderrConsole() {
  static Console console;
  return console;
}

void PrintLine(Console& console, std::ostream& stream, Trace::Text&& message,
               Trace::Params&& params) {
  const ConsoleHandler handler = console.Get();
  if (handler) {
    handler(std::move(message), std::move(params));
    return;
  }
  WriteConsoleLine(stream, message, params);
}

}  // namespace

void WriteConsoleLine(std::ostream& stream, const Trace::Text& message,
                      const Trace::Params& params) {
  if (message.Get() == nullptr) return;
  Trace::ParamsToTextConverter converter{std::string_view(message.Get())};
  converter.Fill(params);
  std::string line;
  converter.AppendTo(&line);
  line.push_back('\n');
  // One write, so that the newline stays with its line.
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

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
  StdoutConsole().Set(std::exchange(stdout_handler, nullptr));
  StderrConsole().Set(std::exchange(stderr_handler, nullptr));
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
      WriteConsoleLine(std::cerr, make_message(), Trace::MakeParams(*this));
    } catch (...) {
    }
  }
}

}  // namespace Vardent
