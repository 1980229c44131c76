// The monitor of the server's own disk.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class DiskMonitor : public Module<DiskMonitor> {
 public:
  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
};

}  // namespace Vardent
