// Merging and checking of FIEMAP extents.
#include "common/allocation_map.h"

#include <algorithm>

#include "common/exception.h"

namespace Vardent {

namespace {
constexpr char kSourceFile[] = "common/file_lx";
}  // namespace

void AllocationMapBuilder::AddReply(const fiemap_extent* extents, uint32_t count) {
  if (count == 0) {
    done_ = true;
    return;
  }
  const uint64_t asked_from = position_;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = extents[i].fe_logical;
    const uint64_t length = extents[i].fe_length;
    const uint64_t stop = start + length;
    if (stop < start) {
      VARDENT_THROW(0x980001, kSourceFile, 25, "GetAllocationMap",
                    "Invalid FIEMAP extent: start offset is %1%, length is %2%.", start, length);
    }
    // The first extent of a reply may begin before the position asked for.
    if (i > 0 && start < position_) {
      VARDENT_THROW(0x980001, kSourceFile, 30, "GetAllocationMap",
                    "Overlapping FIEMAP extent: start offset is %1%, length is %2%.", start,
                    length);
    }
    // Extents ascend: one past the range means nothing more lies in it.
    if (start >= end_) {
      done_ = true;
      return;
    }
    const uint64_t clipped_begin = std::max(start, position_);
    const uint64_t clipped_end = std::min(stop, end_);
    if (clipped_begin < clipped_end) {
      if (!map_.empty() && map_.back().second == clipped_begin) {
        map_.back().second = clipped_end;
      } else {
        map_.emplace_back(clipped_begin, clipped_end);
      }
      position_ = clipped_end;
    }
    if (position_ >= end_) return;
  }
  // A reply that moved nothing on would come back the same when asked again.
  if ((extents[count - 1].fe_flags & FIEMAP_EXTENT_LAST) != 0 || position_ == asked_from) {
    done_ = true;
  }
}

}  // namespace Vardent
