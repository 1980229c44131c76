// Loading a configuration document into a tree of sections.
#pragma once

#include <memory>
#include <string>

#include "xml/section.h"

namespace Vardent {

class ConstBuffer;

namespace Xml {

// Reads the whole file under a shared lock (waiting while another process
// holds an exclusive one) and builds its tree. Returns the first element named
// rootName in document order, or null when there is none. Failures to open,
// lock or read the file and malformed documents are thrown; no partial tree
// is returned.
std::shared_ptr<Section> LoadSectionFromFile(std::string const& path, std::string const& rootName);

// The same for a document in memory; the buffer ends in two NUL bytes that
// are not part of the document.
std::shared_ptr<Section> LoadSectionFromBuffer(ConstBuffer const& buffer,
                                               std::string const& rootName);

}  // namespace Xml
}  // namespace Vardent
