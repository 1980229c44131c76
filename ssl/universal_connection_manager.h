// The TLS connection manager module.
#pragma once

#include "common/module.h"

namespace Vardent::Ssl {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class UniversalConnectionManager : public Module<UniversalConnectionManager> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}
};

}  // namespace Vardent::Ssl
