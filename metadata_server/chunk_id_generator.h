// The generator of chunk ids for new data.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class ChunkIdGenerator : public Module<ChunkIdGenerator> {
 public:
  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
};

}  // namespace Vardent
