// Filling the query values from a record in memory or stored.
#include "metadata_server/database/file_info.h"

#include "metadata_server/database/file_record.h"

namespace Vardent {

// Copies a record's plain values and adds up its fragments' physical sizes, once for each form of
// record. Both forms must give equal results for the same file.
FileInfo MakeFileInfo(const Metadata::File& file) {
  FileInfo info(file.logicalSize, file.modificationTime, file.creationTime, file.fragmentSize,
                file.n, file.k, file.q, 0);
  for (const Metadata::Fragment& fragment : file.fragments) {
    info.physicalSize += fragment.physicalSize;
  }
  return info;
}

FileInfo MakeFileInfo(const Metadata::FileRecord& record) {
  FileInfo info(record.GetLogicalSize(), record.GetModificationTime(), record.GetCreationTime(),
                record.GetFragmentSize(), record.GetN(), record.GetK(), record.GetQ(), 0);
  const uint32_t count = record.GetFragmentCount();
  // The sum is 64 bits wide, so sizes that together exceed 32 bits do not wrap.
  for (uint32_t i = 0; i < count; ++i) info.physicalSize += record.GetFragment(i).physicalSize;
  return info;
}

}  // namespace Vardent
