// Replication between the metadata servers of a group.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/module.h"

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

}  // namespace Vardent
