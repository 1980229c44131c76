// Replication between the metadata servers of a group.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/module.h"
#include "common/thread_pool.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class Redundancy : public Module<Redundancy> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}

  // Takes this server out of the election; the stand-in only counts the calls.
  void Disable() { disable_calls_.fetch_add(1); }
  uint64_t GetDisableCalls() const { return disable_calls_.load(); }

 private:
  std::atomic<uint64_t> disable_calls_{0};
};

// Has the replication disabled on a pool thread: for callers that may hold
// locks which the state change, taking the replication mutex first, also
// takes. Nothing without a thread pool.
inline void PostDisableReplication() {
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post([] {
      if (Redundancy* const redundancy = Redundancy::Instance()) redundancy->Disable();
    });
  }
}

}  // namespace Vardent
