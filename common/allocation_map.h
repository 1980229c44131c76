// Builds a file's allocation map from the extents of successive FIEMAP replies.
#pragma once

#include <linux/fiemap.h>

#include <cstdint>
#include <utility>

#include "common/file.h"

namespace Vardent {

// Collects the allocated ranges within [begin, end), clipped to it, touching
// ranges merged. Each reply is asked from GetPosition() until Done().
class AllocationMapBuilder {
 public:
  // end is not below begin.
  AllocationMapBuilder(uint64_t begin, uint64_t end) : position_(begin), end_(end) {}

  // Where the next request starts.
  uint64_t GetPosition() const { return position_; }
  bool Done() const { return done_ || position_ >= end_; }

  // Adds the extents of one reply, in the order given. Throws 0x980001 for an
  // extent whose end wraps, and for one that starts before the end of the
  // previous one in the same reply.
  void AddReply(const fiemap_extent* extents, uint32_t count);

  AllocationMap Take() { return std::move(map_); }

 private:
  uint64_t position_;
  const uint64_t end_;
  bool done_ = false;
  AllocationMap map_;
};

}  // namespace Vardent
