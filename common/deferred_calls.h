// A scope on one thread that holds calls back until it ends: work that
// completes many requests at once lets each connection's answers go out
// together instead of one write per answer.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace Vardent {

class AsyncExecutor;

// Scopes nest: only the outermost one runs the calls, in the order they
// were deferred, on its own thread. A call deferred while they run (by one
// of them) runs in the same pass. An exception of a call is caught and
// reported like a pool task's. The outermost scope ends where its thread
// holds no lock (declared before any lock it takes, or after letting go of
// those held), so its calls may run work that takes locks (completions).
// Where this scope sits among the others: docs/request_path.md.
class DeferredCalls {
 public:
  DeferredCalls();
  // The pool a scope shares its calls with; null for none.
  using PoolGetter = AsyncExecutor* (*)();
  // As the plain scope, but when it is the outermost, its calls are shared
  // out in runs of consecutive calls: the first run here, each other run as
  // one task of the pool, at most half its workers' count of them and none
  // shorter than kMinRun. `pool` is asked only when there are calls enough.
  // Calls keep their order only within a run: for calls that do not depend
  // on one another (each writes one connection's answers).
  explicit DeferredCalls(PoolGetter pool);
  ~DeferredCalls();
  DeferredCalls(const DeferredCalls&) = delete;
  DeferredCalls& operator=(const DeferredCalls&) = delete;

  // Whether a scope runs on this thread.
  static bool Active();
  // Keeps `call` for the end of the scope running on this thread; runs it
  // at once when none runs.
  static void Defer(std::function<void()> call);

  // The fewest calls worth a pool task of their own.
  static constexpr size_t kMinRun = 2;

 private:
  // Posts the runs after the first to the pool and keeps the first.
  void ShareOut();

  std::vector<std::function<void()>> calls_;
  DeferredCalls* outer_;
  PoolGetter pool_ = nullptr;
};

}  // namespace Vardent
