// Heap blocks and the heap buffer.
#include "common/allocator.h"

#include <cstdlib>

#include "common/exception.h"

namespace Vardent {

void* Allocate(uint64_t size) {
  void* block = std::malloc(size);
  // A null for size 0, which the C standard permits, would also throw here.
  if (block == nullptr) {
    VARDENT_THROW(0x98003F, "common/allocator", 152, "Allocate",
                  "Memory allocation error: out of memory");
  }
  return block;
}

// The base is built first, so block_ keeps malloc's address before any Cut advances data_.
AllocatedBuffer::AllocatedBuffer(uint64_t size)
    : MemoryBuffer(Allocate(size), size), block_(GetData()) {}

AllocatedBuffer::~AllocatedBuffer() { std::free(block_); }

}  // namespace Vardent
