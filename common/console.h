// Console lines: standard output and standard error through replaceable handlers.
#pragma once

#include <functional>
#include <iosfwd>

#include "common/exception.h"
#include "trace/params.h"
#include "trace/text.h"

namespace Vardent {

// Takes a console line as a message format and the supplier of its values,
// so that a handler can keep the values typed. May be empty.
using ConsoleHandler = std::function<void(Trace::Text&&, Trace::Params&&)>;

// Hands the line to the stream's handler when one is set; otherwise writes
// it to the stream: a null message writes nothing, a message without a
// supplier is written unchanged, any other has its placeholders filled
// (values without a placeholder are left out). Then a newline and a flush.
// A handler runs outside every lock of the console and may itself print.
void PrintToStdout(Trace::Text message, Trace::Params params);
void PrintToStderr(Trace::Text message, Trace::Params params);
// `error` is the line's one value, "%1%".
void PrintToStderr(Trace::Text message, const Error& error);

// What the console does without a handler: fills the line's placeholders,
// appends a newline and writes it to `stream` in one write, then flushes.
// A null message writes nothing.
void WriteConsoleLine(std::ostream& stream, const Trace::Text& message,
                      const Trace::Params& params);

// Replaces both handlers; an empty handler restores direct writing. The old
// handlers are destroyed before return, unless a running call still holds a
// copy; both arguments are left empty.
void SetConsoleHandlers(ConsoleHandler&& stdout_handler, ConsoleHandler&& stderr_handler);

}  // namespace Vardent
