// Heap memory: blocks that fail loudly instead of returning null, and the heap buffer.
#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace Vardent {

// A block of `size` bytes from malloc, released with free. Throws 0x98003F
// "Memory allocation error: out of memory" when malloc returns null.
void* Allocate(uint64_t size);

// A writable view over a heap block of its own, freed when it is destroyed
// (also through a MemoryBuffer pointer). Cutting or resizing the view does
// not change which block is freed.
class AllocatedBuffer : public MemoryBuffer {
 public:
  explicit AllocatedBuffer(uint64_t size);
  ~AllocatedBuffer() override;

 private:
  void* const block_;  // what Allocate returned
};

}  // namespace Vardent
