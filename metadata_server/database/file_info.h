// The values a file query returns about one record, and how either form of a
// record fills them.
#pragma once

#include <cstdint>

namespace Vardent {

namespace Metadata {
class File;
class FileRecord;
}  // namespace Metadata

// What a file query answers about one record.
struct FileInfo {
  FileInfo() = default;
  // The eight values in their wire order.
  FileInfo(uint64_t logical_size, uint64_t modification_time, uint64_t creation_time,
           uint32_t fragment_size, uint8_t n, uint8_t k, uint8_t q, uint64_t physical_size)
      : logicalSize(logical_size),
        modificationTime(modification_time),
        creationTime(creation_time),
        fragmentSize(fragment_size),
        n(n),
        k(k),
        q(q),
        physicalSize(physical_size) {}

  bool operator==(const FileInfo&) const = default;

  uint64_t logicalSize = 0;
  uint64_t modificationTime = 0;
  uint64_t creationTime = 0;
  uint32_t fragmentSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
  uint64_t physicalSize = 0;  // the sum of the fragments' physical sizes
};

// Filled alike from either form of a record: the entries a stored record
// leaves out have id 0 and size 0.
FileInfo MakeFileInfo(const Metadata::File& file);
FileInfo MakeFileInfo(const Metadata::FileRecord& record);

}  // namespace Vardent
