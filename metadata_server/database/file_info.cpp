// Filling the query values from a record in memory or stored.
#include "metadata_server/database/file_info.h"

#include "metadata_server/database/file_record.h"

namespace Vardent {

FileInfo::FileInfo(const Metadata::File& file)
    : logicalSize(file.logicalSize),
      modificationTime(file.modificationTime),
      creationTime(file.creationTime),
      fragmentSize(file.fragmentSize),
      n(file.n),
      k(file.k),
      q(file.q) {
  for (const Metadata::Fragment& fragment : file.fragments) physicalSize += fragment.physicalSize;
}

FileInfo::FileInfo(const Metadata::FileRecord& record)
    : logicalSize(record.GetLogicalSize()),
      modificationTime(record.GetModificationTime()),
      creationTime(record.GetCreationTime()),
      fragmentSize(record.GetFragmentSize()),
      n(record.GetN()),
      k(record.GetK()),
      q(record.GetQ()) {
  const uint32_t count = record.GetFragmentCount();
  for (uint32_t i = 0; i < count; ++i) physicalSize += record.GetFragment(i).physicalSize;
}

}  // namespace Vardent
