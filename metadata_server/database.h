// The in-memory metadata database.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class Database : public Module<Database> {
 public:
  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
};

}  // namespace Vardent
