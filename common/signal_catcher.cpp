// Waiting for signals with sigwait.
#include "common/signal_catcher.h"

#include "common/exception.h"

namespace Vardent {

namespace {
// Collects signal numbers in a set and waits for one of them with sigwait, turning failed calls
// into errors under one code. Signals are added before Wait, which uses the set as it stands.
constexpr unsigned kSignalCatcherErrorCode = 0x98003E;
}  // namespace

SignalCatcher::SignalCatcher() {
  // A sigset_t must be initialised before sigaddset or sigwait may use it.
  if (sigemptyset(&signals_) == -1) {
    VARDENT_THROW_API_FAIL(kSignalCatcherErrorCode, "common/signal_catcher", 14, "SignalCatcher");
  }
}

void SignalCatcher::AddSignal(int signal) {
  if (sigaddset(&signals_, signal) == -1) {
    VARDENT_THROW_API_FAIL(kSignalCatcherErrorCode, "common/signal_catcher", 20, "AddSignal");
  }
}

int SignalCatcher::Wait() {
  int signal = 0;
  // sigwait returns its error instead of setting errno.
  if (const int result = sigwait(&signals_, &signal); result != 0) {
    VARDENT_THROW_API_FAIL_NUMBER(kSignalCatcherErrorCode, result, "common/signal_catcher", 28,
                                  "Wait");
  }
  return signal;
}

}  // namespace Vardent
