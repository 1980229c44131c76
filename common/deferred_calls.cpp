// The thread's running scope of deferred calls.
#include "common/deferred_calls.h"

#include <utility>

#include "common/execute_safely.h"

namespace Vardent {

namespace {

thread_local DeferredCalls* running_scope = nullptr;

}  // namespace

DeferredCalls::DeferredCalls() : outer_(running_scope) {
  if (outer_ == nullptr) running_scope = this;
}

DeferredCalls::~DeferredCalls() {
  if (outer_ != nullptr) return;
  // Index, not iterator: a call may defer another.
  for (size_t i = 0; i < calls_.size(); ++i) {
    std::function<void()> call = std::move(calls_[i]);
    ExecuteSafely(call);
  }
  running_scope = nullptr;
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
