// Test helper: a configuration element from XML text.
#pragma once

#include <memory>
#include <string>

#include "common/buffer.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace LoggingLib::testing {

// The first element named `root` of the document, or null.
inline std::shared_ptr<Vardent::Xml::Section> ParseElement(const std::string& document,
                                                           const std::string& root) {
  std::string bytes = document;
  bytes.append(2, '\0');  // the loader's end marker
  return Vardent::Xml::LoadSectionFromBuffer(Vardent::ConstBuffer(bytes.data(), bytes.size()),
                                             root);
}

}  // namespace LoggingLib::testing
