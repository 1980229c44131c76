// Blocking and waiting for signals, each scenario in a child process so the
// runner's own mask stays untouched.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/exception.h"
#include "common/signal_blocker.h"
#include "common/signal_catcher.h"

namespace Vardent {
namespace {

sigset_t CurrentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// Whether exactly the signals but SIGCONT, SIGCHLD and SIGSEGV are blocked.
bool BlocksAllButThree(sigset_t const& mask) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) {
    if (!sigismember(&mask, signal)) return false;
  }
  for (int signal : {SIGCONT, SIGCHLD, SIGSEGV}) {
    if (sigismember(&mask, signal)) return false;
  }
  return true;
}

// Returns 0, or the number of the first step that went wrong.
int BlockAndWait() {
  // Already blocked before: must stay blocked afterwards.
  sigset_t before;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR2);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  {
    SignalBlocker blocker;
    if (!BlocksAllButThree(CurrentMask())) return 1;
    bool inherited = false;
    std::thread([&inherited] { inherited = BlocksAllButThree(CurrentMask()); }).join();
    if (!inherited) return 2;

    SignalCatcher catcher;
    for (int signal : {SIGTERM, SIGINT, SIGKILL, SIGQUIT, SIGHUP}) catcher.AddSignal(signal);
    // A signal outside the wait set stays pending and is never returned.
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGHUP);
    if (catcher.Wait() != SIGHUP) return 3;
    kill(getpid(), SIGTERM);
    if (catcher.Wait() != SIGTERM) return 4;

    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGUSR1)) return 5;
    SignalCatcher other;
    other.AddSignal(SIGUSR1);
    if (other.Wait() != SIGUSR1) return 6;
  }
  const sigset_t after = CurrentMask();
  if (!sigismember(&after, SIGUSR2) || sigismember(&after, SIGTERM)) return 7;
  return 0;
}

TEST(SignalDeathTest, BlockerAndCatcher) {
  EXPECT_EXIT(_exit(BlockAndWait()), testing::ExitedWithCode(0), "");
}

TEST(SignalTest, InvalidSignalIsRefused) {
  SignalCatcher catcher;
  for (int signal : {0, 1000}) {
    try {
      catcher.AddSignal(signal);
      ADD_FAILURE() << signal << " accepted";
    } catch (Error const& error) {
      EXPECT_EQ(error.GetCode(), 0x98003Eu);
      EXPECT_STREQ(error.GetFile().Get(), "common/signal_catcher");
      EXPECT_STREQ(error.GetFunction().Get(), "AddSignal");
      EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
    }
  }
}

}  // namespace
}  // namespace Vardent
