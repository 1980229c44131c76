// Synchronous waiting for a set of blocked signals.
#pragma once

#include <signal.h>

namespace Vardent {

// The signals must be blocked in every thread (SignalBlocker) so that they
// stay pending until Wait takes them. Leaves the thread's mask alone.
class SignalCatcher {
 public:
  // Throws 0x98003E when the set cannot be made.
  SignalCatcher();
  SignalCatcher(SignalCatcher const&) = delete;
  SignalCatcher& operator=(SignalCatcher const&) = delete;

  // Throws 0x98003E for an invalid signal number, leaving the set as it was.
  void AddSignal(int signal);
  // Blocks until one of the signals is pending, takes it and returns its
  // number. Throws 0x98003E when the wait fails.
  int Wait();

 private:
  sigset_t signals_;
};

}  // namespace Vardent
