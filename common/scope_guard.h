// Runs an action when the guard is destroyed.
#pragma once

#include <functional>
#include <utility>

namespace Vardent {

// Shared through std::shared_ptr, the action runs when the last holder lets
// go (e.g. unmapping a snapshot that several readers still use).
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (action_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace Vardent
