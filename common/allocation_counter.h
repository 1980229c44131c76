// Counts every heap allocation of a benchmark program, to show what an operation allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Replaces the global operator new and delete: include in exactly one source
// file of a benchmark program, never in a library or the service.

namespace Vardent::bench {

// Every operator new of the process so far.
inline std::atomic<uint64_t> allocations{0};

inline uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

inline void* CountedAllocate(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace Vardent::bench

void* operator new(size_t size) { return Vardent::bench::CountedAllocate(size); }
void* operator new[](size_t size) { return Vardent::bench::CountedAllocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
