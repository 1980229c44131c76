// Blocks nearly every signal in the calling thread for the lifetime of the object.
#pragma once

#include <signal.h>

namespace Vardent {

// Built first thing on the main thread, before any other thread exists, so
// every later thread inherits the mask and process signals stay pending until
// a SignalCatcher takes them. SIGCONT, SIGCHLD and SIGSEGV keep their default
// actions; nothing already blocked is unblocked. The previous mask returns
// when the blocker goes.
class SignalBlocker {
 public:
  // Throws 0x98003C "Set thread signal mask error: %1%.".
  SignalBlocker();
  ~SignalBlocker();
  SignalBlocker(SignalBlocker const&) = delete;
  SignalBlocker& operator=(SignalBlocker const&) = delete;

 private:
  sigset_t saved_;  // the thread's mask before construction
};

}  // namespace Vardent
