// The result of a lookup: one record, in memory or stored, or none.
#pragma once

#include <cstdint>

#include "metadata_server/database/file_info.h"
#include "metadata_server/database/file_record.h"

namespace Vardent {

// At most one of the two is set; both null means not found. An in-memory
// record stays valid until the next insertion or removal of any key.
struct FileRef {
  Metadata::File* file = nullptr;
  const Metadata::FileRecord* stored = nullptr;

  bool IsFound() const { return file != nullptr || stored != nullptr; }
  bool IsPlaceholder() const {
    return file != nullptr ? file->IsPlaceholder() : stored != nullptr && stored->IsPlaceholder();
  }
  // Entry `index` of whichever form is set; all zeros beyond the record's
  // (stored) entries or when nothing is set.
  Metadata::Fragment GetFragment(uint32_t index) const;
  // Of whichever form is set; all zeros when nothing is.
  FileInfo GetInfo() const;
};

}  // namespace Vardent
