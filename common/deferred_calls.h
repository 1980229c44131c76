// A scope on one thread that holds calls back until it ends: work that
// completes many requests at once lets each connection's answers go out
// together instead of one write per answer.
#pragma once

#include <functional>
#include <vector>

namespace Vardent {

// Scopes nest: only the outermost one runs the calls, in the order they
// were deferred, on its own thread. A call deferred while they run (by one
// of them) runs in the same pass. An exception of a call is caught and
// reported like a pool task's.
class DeferredCalls {
 public:
  DeferredCalls();
  ~DeferredCalls();
  DeferredCalls(const DeferredCalls&) = delete;
  DeferredCalls& operator=(const DeferredCalls&) = delete;

  // Whether a scope runs on this thread.
  static bool Active();
  // Keeps `call` for the end of the scope running on this thread; runs it
  // at once when none runs.
  static void Defer(std::function<void()> call);

 private:
  std::vector<std::function<void()>> calls_;
  DeferredCalls* outer_;
};

}  // namespace Vardent
