// Level masks of logging objects and the hand-over of their messages to the log writer.
#include "logging_lib/logging_class.h"

#include "logging_lib/filters.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_writer.h"

namespace LoggingLib {

namespace {

// The levels the configured outputs pass for these contexts; 0 without a
// writer.
uint8_t LevelMaskFor(const std::shared_ptr<const LogContextBase>& context) {
  const LogWriter* writer = LogWriter::Instance();
  if (writer == nullptr) return 0;
  const std::shared_ptr<Filters::Filter>& filter = writer->GetCombinedFilter();
  // The combined filter is asked with this object's own contexts, so the answer can hold levels
  // that the global mask lacks. Without such a filter the global mask applies to every object
  // alike.
  return filter ? filter->LevelMask(context) : writer->GetGlobalMask();
}

}  // namespace

void EnqueueLogMessage(LogMessage& message) {
  if (LogWriter* writer = LogWriter::Instance()) writer->Enqueue(message);
}

LoggingClass::LoggingClass() : initialised_(false), mask_(0) {
  if (IsLoggingConfigured()) {
    const LogWriter* writer = LogWriter::Instance();
    // A new object has no context yet, so the global mask is enough here; AddContext replaces it
    // later.
    mask_.store(writer != nullptr ? writer->GetGlobalMask() : 0, std::memory_order_relaxed);
    initialised_.store(true, std::memory_order_release);
  }
}

LoggingClass::LoggingClass(const LoggingClass& other)
    : initialised_(other.initialised_.load(std::memory_order_acquire)),
      mask_(other.mask_.load(std::memory_order_relaxed)),
      context_(other.context_) {}

LoggingClass& LoggingClass::operator=(const LoggingClass& other) {
  if (this == &other) return *this;
  // The flag is read before the mask. The other way round, a mask read before it was computed
  // could be paired with a set flag and keep levels disabled for good.
  const bool initialised = other.initialised_.load(std::memory_order_acquire);
  mask_.store(other.mask_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  initialised_.store(initialised, std::memory_order_release);
  context_ = other.context_;
  return *this;
}

void LoggingClass::AddContext(const std::shared_ptr<const LogContextBase>& context) {
  context_ = context_ ? context_->Join(context) : context;
  // A new context can change which filters match, so a known mask is computed again. Before
  // configuration it stays unset, and the first level test computes it with all the contexts added
  // by then.
  if (IsLoggingConfigured()) InitializeLevelMask();
}

void LoggingClass::InitializeLevelMask() const {
  mask_.store(LevelMaskFor(context_), std::memory_order_relaxed);
  initialised_.store(true, std::memory_order_release);
}

bool LoggingClass::ComputeLevelMask() const {
  if (!IsLoggingConfigured()) return false;
  InitializeLevelMask();
  return true;
}

LoggingClass& LoggingClassStatic::GetLoggingClass() {
  static LoggingClass logging_class;
  return logging_class;
}

}  // namespace LoggingLib
