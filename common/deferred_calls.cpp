// The thread's running scope of deferred calls.
#include "common/deferred_calls.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/execute_safely.h"
#include "common/thread.h"

namespace Vardent {

namespace {

// Points to the thread's outermost scope, the one that collects calls; it is null while none runs.
// Nested scopes leave it alone and end without running anything, while Defer appends to the scope
// it names. When that scope ends, it first hands runs of calls to the pool if it has one, then
// runs the rest itself.
thread_local DeferredCalls* running_scope = nullptr;

}  // namespace

DeferredCalls::DeferredCalls() : outer_(running_scope) {
  if (outer_ == nullptr) running_scope = this;
}

DeferredCalls::DeferredCalls(PoolGetter pool) : DeferredCalls() { pool_ = pool; }

DeferredCalls::~DeferredCalls() {
  if (outer_ != nullptr) return;
  ShareOut();
  // Index, not iterator: a call may defer another.
  for (size_t i = 0; i < calls_.size(); ++i) {
    // Moved out first, because a call that defers another may make `calls_` reallocate while it
    // runs.
    std::function<void()> call = std::move(calls_[i]);
    ExecuteSafely(call);
  }
  // Cleared only after the loop, so that calls deferred during it join the same pass.
  running_scope = nullptr;
}

void DeferredCalls::ShareOut() {
  if (pool_ == nullptr || calls_.size() < 2 * kMinRun) return;
  AsyncExecutor* const pool = pool_();
  if (pool == nullptr) return;
  const size_t helpers = pool->GetThreadCount() / 2;
  const size_t runs = std::min(helpers + 1, calls_.size() / kMinRun);
  if (runs < 2) return;
  // The first `extra` runs take one call more.
  const size_t length = calls_.size() / runs;
  // With 11 calls and 6 pool threads there are 4 runs, of 3, 3, 3 and 2 calls.
  const size_t extra = calls_.size() % runs;
  size_t begin = length + (extra > 0 ? 1 : 0);
  const size_t kept = begin;
  for (size_t run = 1; run < runs; ++run) {
    const size_t end = begin + length + (run < extra ? 1 : 0);
    std::vector<std::function<void()>> calls(std::make_move_iterator(calls_.begin() + begin),
                                             std::make_move_iterator(calls_.begin() + end));
    pool->Post([calls = std::move(calls)]() mutable {
      // What these defer goes with them, as it would have here.
      DeferredCalls scope;
      for (std::function<void()>& call : calls) ExecuteSafely(call);
    });
    begin = end;
  }
  // Drops the moved-from tail, which the destructor's loop would otherwise call.
  calls_.resize(kept);
}

bool DeferredCalls::Active() { return running_scope != nullptr; }

void DeferredCalls::Defer(std::function<void()> call) {
  if (running_scope == nullptr) {
    call();
    return;
  }
  running_scope->calls_.push_back(std::move(call));
}

}  // namespace Vardent
