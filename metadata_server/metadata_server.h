// The module that binds every request id to its handler.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class MetadataServer : public Module<MetadataServer> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void Start() {}
  void Stop() {}
};

}  // namespace Vardent
