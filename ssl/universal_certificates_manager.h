// The TLS certificates manager.
#pragma once

#include "common/module.h"

namespace Vardent::Ssl {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class UniversalCertificatesManager : public Module<UniversalCertificatesManager> {
 public:
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  virtual void Start() {}
  virtual void Stop() {}
};

}  // namespace Vardent::Ssl
