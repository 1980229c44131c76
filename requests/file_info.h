// The file-information records that requests carry.
#pragma once

#include <cstdint>
#include <tuple>

namespace Vardent {

// Logical size, modification time, creation time (microseconds since
// 1970-01-01 UTC), fragment size, N, K, Q, physical size; 39 bytes on the
// wire.
using FileInfo = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t, uint8_t, uint8_t, uint8_t, uint64_t>;

namespace Deprecated {
// The older record: FileInfo without creation time and Q; 30 bytes.
using FileInfo = std::tuple<uint64_t, uint64_t, uint32_t, uint8_t, uint8_t, uint64_t>;
}  // namespace Deprecated

// Sums over the files below a prefix; 24 bytes on the wire, in this order.
struct DirStatistics {
  uint64_t size = 0;           // logical sizes
  uint64_t physical_size = 0;  // stored sizes of the fragments
  uint64_t inodes = 0;         // number of files

  bool operator==(const DirStatistics&) const = default;
};

}  // namespace Vardent
