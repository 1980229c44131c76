// The TLS certificates manager module.
#pragma once

#include "common/module.h"
#include "ssl/certificates_manager.h"

namespace Vardent::Ssl {

// Stands before the connection manager, so its context exists before the
// first listener opens. Its settings are read once: SIGHUP changes nothing.
// Stop does nothing: a scheduled reload is dropped when the thread pool stops.
class UniversalCertificatesManager : public CertificatesManagerBase,
                                     public Module<UniversalCertificatesManager> {
 public:
  void LoadConfiguration(Xml::Section const& section) override {
    CertificatesManagerBase::LoadConfiguration(section);
  }
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Start() { CertificatesManagerBase::Start(); }
  void Stop() {}
};

}  // namespace Vardent::Ssl
