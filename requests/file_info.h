// The file-information records that requests carry, and the wire form of those that are not plain
// bytes.
//
// Wire forms (little-endian, no gaps):
//   FileInfo               39 bytes: uint64 logicalSize, uint64 modificationTime,
//                          uint64 creationTime, uint32 fragmentSize, uint8 n,
//                          uint8 k, uint8 q, uint64 physicalSize
//   Deprecated::FileInfo   30 bytes: uint64 logicalSize, uint64 modificationTime,
//                          uint32 fragmentSize, uint8 n, uint8 k, uint64 physicalSize
//   DirStatistics          24 bytes: uint64 size, uint64 physicalSize, uint64 inodes
#pragma once

#include <cstdint>
#include <tuple>

#include "connection_manager/field_types.h"

namespace Vardent {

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

namespace Deprecated {

// The file information of the older layouts: no creation time and no Q.
struct FileInfo {
  FileInfo() = default;
  // Keeps elements 1, 2, 4, 5, 6 and 8 of the current record.
  explicit FileInfo(const Vardent::FileInfo& info)
      : logicalSize(info.logicalSize),
        modificationTime(info.modificationTime),
        fragmentSize(info.fragmentSize),
        n(info.n),
        k(info.k),
        physicalSize(info.physicalSize) {}
  // The six values in their wire order.
  FileInfo(uint64_t logical_size, uint64_t modification_time, uint32_t fragment_size, uint8_t n,
           uint8_t k, uint64_t physical_size)
      : logicalSize(logical_size),
        modificationTime(modification_time),
        fragmentSize(fragment_size),
        n(n),
        k(k),
        physicalSize(physical_size) {}

  bool operator==(const FileInfo&) const = default;

  uint64_t logicalSize = 0;
  uint64_t modificationTime = 0;
  uint32_t fragmentSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint64_t physicalSize = 0;
};

}  // namespace Deprecated

// Sums over the files below a prefix; travels as its 24 bytes.
struct DirStatistics {
  uint64_t size = 0;          // logical sizes
  uint64_t physicalSize = 0;  // stored sizes of the fragments
  uint64_t inodes = 0;        // number of files

  bool operator==(const DirStatistics&) const = default;
};

// Both file records have a gap in memory, so they travel field by field.
template <>
struct WireFields<FileInfo> {
  template <class Record>
  static auto Tie(Record& info) {
    return std::tie(info.logicalSize, info.modificationTime, info.creationTime, info.fragmentSize,
                    info.n, info.k, info.q, info.physicalSize);
  }
};

template <>
struct WireFields<Deprecated::FileInfo> {
  template <class Record>
  static auto Tie(Record& info) {
    return std::tie(info.logicalSize, info.modificationTime, info.fragmentSize, info.n, info.k,
                    info.physicalSize);
  }
};

}  // namespace Vardent
