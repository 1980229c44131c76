// How either form of a record fills the values a file query returns.
#pragma once

#include "requests/file_info.h"

namespace Vardent {

namespace Metadata {
class File;
class FileRecord;
}  // namespace Metadata

// Filled alike from either form of a record: the entries a stored record
// leaves out have id 0 and size 0.
FileInfo MakeFileInfo(const Metadata::File& file);
FileInfo MakeFileInfo(const Metadata::FileRecord& record);

}  // namespace Vardent
