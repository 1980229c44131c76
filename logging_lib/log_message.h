// A log message: level, time and thread of the call, format text with unformatted values, contexts.
#pragma once

#include <cstdint>
#include <memory>

#include "logging_lib/log_record.h"
#include "trace/params.h"
#include "trace/text.h"

namespace LoggingLib {

class LogContextBase;

// What the logging call knew of itself.
struct LogMessageHead {
  uint8_t level = 0;   // one Level bit
  int64_t time = 0;    // nanoseconds since the Unix epoch, system (wall) clock
  int32_t thread = 0;  // low 32 bits of pthread_self() of the logging thread
};

// A format text and the supplier of its values. Moved from owner to owner,
// never copied.
class LogEntry {
 public:
  LogEntry(Vardent::Trace::Text&& text, Vardent::Trace::Params&& params)
      : text_(std::move(text)), params_(std::move(params)) {}
  LogEntry(LogEntry&&) noexcept = default;
  LogEntry& operator=(LogEntry&&) noexcept = default;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // The text into the record, then its values; nothing for a null record.
  virtual void Write(LogRecordBase* record) const;
  virtual ~LogEntry() = default;

  const Vardent::Trace::Text& GetText() const { return text_; }
  const Vardent::Trace::Params& GetParams() const { return params_; }

 private:
  Vardent::Trace::Text text_;
  Vardent::Trace::Params params_;  // may be empty
};

// Built on the logging thread, owned by the log queue, then by the log writer
// thread until written. Shares the contexts of the logging object, so that
// object may die while its messages are queued.
class LogMessage : public LogMessageHead, public LogEntry {
 public:
  // Stamps the message with the system clock and the calling thread.
  LogMessage(int level, Vardent::Trace::Text&& text,
             const std::shared_ptr<const LogContextBase>& contexts,
             Vardent::Trace::Params&& params);
  // A message whose time and thread the caller fixes.
  LogMessage(const LogMessageHead& head, Vardent::Trace::Text&& text,
             const std::shared_ptr<const LogContextBase>& contexts,
             Vardent::Trace::Params&& params);
  // The source is left without contexts.
  LogMessage(LogMessage&&) noexcept = default;
  LogMessage& operator=(LogMessage&&) noexcept = default;
  ~LogMessage() override = default;

  uint8_t GetLevel() const { return level; }
  int64_t GetTime() const { return time; }
  int32_t GetThread() const { return thread; }
  // Null when the logging object had no context.
  const std::shared_ptr<const LogContextBase>& GetContexts() const { return contexts_; }

 private:
  std::shared_ptr<const LogContextBase> contexts_;
};

}  // namespace LoggingLib
