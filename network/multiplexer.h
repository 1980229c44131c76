// The multiplexer of network I/O threads.
#pragma once

#include "common/module.h"

namespace Vardent::Network {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class Multiplexer : public Module<Multiplexer> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}
};

}  // namespace Vardent::Network
