// Stamping and writing of log messages.
#include "logging_lib/log_message.h"

#include <pthread.h>

#include <chrono>

namespace LoggingLib {

namespace {

LogMessageHead StampNow(int level) {
  LogMessageHead head;
  head.level = static_cast<uint8_t>(level);
  head.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // The pthread handle's low bits, not a kernel thread id: readers of the
  // logs match it against the handles other tools print.
  head.thread = static_cast<int32_t>(static_cast<uint32_t>(pthread_self()));
  return head;
}

}  // namespace

void LogEntry::Write(LogRecordBase* record) const {
  if (record == nullptr) return;
  record->WriteText(text_);
  record->WriteParams(params_);
}

LogMessage::LogMessage(int level, Vardent::Trace::Text&& text,
                       const std::shared_ptr<const LogContextBase>& contexts,
                       Vardent::Trace::Params&& params)
    : LogMessage(StampNow(level), std::move(text), contexts, std::move(params)) {}

LogMessage::LogMessage(const LogMessageHead& head, Vardent::Trace::Text&& text,
                       const std::shared_ptr<const LogContextBase>& contexts,
                       Vardent::Trace::Params&& params)
    : LogMessageHead(head), LogEntry(std::move(text), std::move(params)), contexts_(contexts) {}

}  // namespace LoggingLib
