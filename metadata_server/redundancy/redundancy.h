// Replication between the metadata servers of a group.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class Redundancy : public Module<Redundancy> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}
};

}  // namespace Vardent
