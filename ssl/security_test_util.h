// Test helper: "Security" sections and started certificates managers.
#pragma once

#include <memory>
#include <string>

#include "logging_lib/xml_test_util.h"
#include "ssl/certificates_manager.h"
#include "xml/section.h"

namespace Vardent::Ssl::testing {

// The service section around `content`.
inline std::shared_ptr<Xml::Section> ServiceSection(const std::string& content) {
  return LoggingLib::testing::ParseElement("<MetadataServer>" + content + "</MetadataServer>",
                                           "MetadataServer");
}

inline std::string Element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

inline std::string Pair(const std::string& certificate, const std::string& list) {
  return "<Pair>" + Element("Certificate", certificate) + Element("RevocationList", list) +
         "</Pair>";
}

// A "Security" section with an own certificate and key (either may be empty
// to leave it out), the pairs' elements and any further elements.
inline std::string Security(const std::string& certificate, const std::string& key,
                            const std::string& pairs, const std::string& more = "") {
  std::string content;
  if (!certificate.empty()) content += Element("CertificatePath", certificate);
  if (!key.empty()) content += Element("PrivateKeyPath", key);
  if (!pairs.empty()) content += Element("CheckFiles", pairs);
  return Element("Security", content + more);
}

// A manager configured with `content` and started.
inline void StartManager(CertificatesManagerBase& manager, const std::string& content) {
  manager.LoadConfiguration(*ServiceSection(content));
  manager.Start();
}

}  // namespace Vardent::Ssl::testing
