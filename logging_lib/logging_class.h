// The logging front end: a component's enabled levels and contexts, and the level-tested log call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/exception.h"
#include "logging_lib/level.h"
#include "logging_lib/log_message.h"
#include "trace/params.h"
#include "trace/text.h"

namespace LoggingLib {

class LogContextBase;

// Hands the message to the log writer's queue; drops it while no writer runs
// (none built yet, already destroyed, not started or stopped).
void EnqueueLogMessage(LogMessage& message);

// A component derives from (or holds) a LoggingClass: the byte of levels its
// messages may have, computed once from the configured output filters for
// the component's contexts, and those contexts, which every message of the
// component carries.
//
// Until the log writer has read its configuration every level is disabled
// and nothing is built. The mask is computed at the first level test after
// that, or when a context is added, and then kept: reloading the
// configuration does not change logging.
//
// IsEnabled and Log may run on any thread without a lock; AddContext only
// while the object is being set up, before other threads use it.
class LoggingClass {
 public:
  LoggingClass();
  LoggingClass(const LoggingClass& other);
  LoggingClass& operator=(const LoggingClass& other);
  ~LoggingClass() = default;

  // Whether messages of this level can reach an output. Once the mask is
  // known, a disabled level costs two byte loads and a bit test.
  bool IsEnabled(int level) const {
    if (!initialised_.load(std::memory_order_acquire) && !ComputeLevelMask()) return false;
    return (mask_.load(std::memory_order_relaxed) & level) != 0;
  }

  // Joins the context to the object's contexts, in the order added. Throws
  // std::bad_weak_ptr when the context (or a set it joins) is not owned by a
  // shared_ptr.
  void AddContext(const std::shared_ptr<const LogContextBase>& context);
  // Computes the mask from the log writer's filters for this object's
  // contexts and marks it valid.
  void InitializeLevelMask() const;

  // Null when the object has no context.
  const std::shared_ptr<const LogContextBase>& GetContext() const { return context_; }

  // Build a message and enqueue it, whatever the level: the caller tests the
  // level first (see VARDENT_LOG). The values are copied now and formatted
  // only where text is needed.
  void Log(unsigned char level, const Vardent::Trace::Text& text) const {
    LogMessage message(level, Vardent::Trace::Text(text), context_, Vardent::Trace::Params());
    EnqueueLogMessage(message);
  }
  template <class First, class... Rest>
  void Log(int level, const Vardent::Trace::Text& text, const First& first,
           const Rest&... rest) const {
    LogMessage message(level, Vardent::Trace::Text(text), context_,
                       Vardent::Trace::MakeParams(first, rest...));
    EnqueueLogMessage(message);
  }

 private:
  // The lazy part of IsEnabled: false while logging is not configured.
  bool ComputeLevelMask() const;

  // Published with release after mask_, so a reader that sees it set sees
  // the mask it vouches for. Several threads may compute the same mask at
  // once; they store equal values.
  mutable std::atomic<bool> initialised_;
  mutable std::atomic<uint8_t> mask_;
  std::shared_ptr<const LogContextBase> context_;  // set up before sharing
};

// One LoggingClass shared by every object of a class that derives from this,
// built at its first use and destroyed at process exit. It has no context.
class LoggingClassStatic {
 public:
  static LoggingClass& GetLoggingClass();

  static bool IsEnabled(int level) { return GetLoggingClass().IsEnabled(level); }
  template <class... Values>
  static void Log(int level, const Vardent::Trace::Text& text, const Values&... values) {
    GetLoggingClass().Log(level, text, values...);
  }
};

}  // namespace LoggingLib

// Logs `format` with the values at `level` through `logger` (a LoggingClass
// or LoggingClassStatic object) when that level is enabled. A disabled call
// builds and allocates nothing and does not evaluate the values; the format
// is kept in a function-static literal.
#define VARDENT_LOG(logger, level, format, ...)                                                   \
  do {                                                                                            \
    if ((logger).IsEnabled(level)) {                                                              \
      (logger).Log(                                                                               \
          level, ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(format)) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                             \
  } while (false)
