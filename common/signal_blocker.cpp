// Blocking signals in the calling thread.
#include "common/signal_blocker.h"

#include <pthread.h>

#include "common/exception.h"

namespace Vardent {

SignalBlocker::SignalBlocker() {
  sigset_t blocked;
  sigfillset(&blocked);
  // Job control, child reaping and crashes keep their default actions.
  sigdelset(&blocked, SIGCONT);
  sigdelset(&blocked, SIGCHLD);
  sigdelset(&blocked, SIGSEGV);
  const int result = pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  if (result != 0) {
    VARDENT_THROW(0x98003C, "common/signal_blocker", 19, "SignalBlocker",
                  "Set thread signal mask error: %1%.",
                  VARDENT_POSIX_ERROR(result, "common/signal_blocker", 19, "SignalBlocker"));
  }
}

SignalBlocker::~SignalBlocker() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace Vardent
