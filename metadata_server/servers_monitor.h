// The monitor of the storage servers.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class ServersMonitor : public Module<ServersMonitor> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}
};

}  // namespace Vardent
