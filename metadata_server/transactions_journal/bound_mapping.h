// A mapped snapshot handed out together with the guard that records its release.
#pragma once

#include <memory>
#include <utility>

#include "common/buffer.h"
#include "common/scope_guard.h"

namespace Vardent {

// The deleter of a bound mapping: keeps the mapping and the guard alive and,
// when the last holder lets go, runs the guard first, then releases the
// mapping (unmapped once nobody else holds it).
class BindingToShared {
 public:
  BindingToShared(std::shared_ptr<MemoryBuffer> mapping, std::shared_ptr<ScopeGuard> guard)
      : mapping_(std::move(mapping)), guard_(std::move(guard)) {}

  void operator()(MemoryBuffer* /*buffer*/) {
    guard_.reset();
    mapping_.reset();
  }

 private:
  std::shared_ptr<MemoryBuffer> mapping_;
  std::shared_ptr<ScopeGuard> guard_;
};

// The mapping bound to the guard. A null mapping gives a placeholder: a
// pointer without a buffer that still runs the guard when it goes.
inline std::shared_ptr<MemoryBuffer> BindMapping(std::shared_ptr<MemoryBuffer> mapping,
                                                 std::shared_ptr<ScopeGuard> guard) {
  MemoryBuffer* const buffer = mapping.get();
  return std::shared_ptr<MemoryBuffer>(buffer,
                                       BindingToShared(std::move(mapping), std::move(guard)));
}

}  // namespace Vardent
