// Bounds on what a peer can make this process receive and allocate.
#pragma once

#include <cstdint>
#include <string>

namespace Vardent {

struct ChainState;

// The longest string a field may hold.
inline constexpr uint64_t kMaxStringLength = 65536;
// What one reading chain (one message part) may receive into memory: the
// largest chunk table an honest storage server sends in one reply (32M ids).
// Storage grows only as bytes arrive, so this bounds what a peer must send,
// not what is reserved.
inline constexpr uint64_t kMaxPartBytes = 256ull << 20;
// How far decoded storage may grow ahead of the bytes received.
inline constexpr uint64_t kMaxStorageAhead = 64 * 1024;
// Prefixes are uint32: a written string or container stays below this.
inline constexpr uint64_t kMaxPrefixedCount = 1ull << 32;

// Throws 0x980001 "Field length %1% exceeds the limit %2%.".
[[noreturn]] void ThrowFieldLimit(uint64_t length, uint64_t limit);
// Takes `bytes` from the chain's budget, or throws the limit error when
// fewer are left.
void ChargeReceiveBudget(ChainState& state, uint64_t bytes);
// Memory decoded beyond the bytes received (container nodes and slack):
// taken from the chain's budget as ChargeReceiveBudget, and charged to the
// request's memory without waiting.
void ChargeDecodedMemory(ChainState& state, uint64_t bytes);
// What the allocator takes for a block of `size` bytes: its header, rounded
// to its alignment.
constexpr uint64_t HeapBlockBytes(uint64_t size) { return (size + 8 + 15) / 16 * 16; }
// What a received string holds beyond its received bytes: the heap block of
// a string too long to be kept inside the object.
uint64_t HeapSlack(const std::string& value);
template <class T>
uint64_t HeapSlack(const T& /*value*/) {
  return 0;
}

// Before anything is allocated for `count` received elements: each needs at
// least `min_wire_size` more bytes, which must fit in what is left.
void CheckReceivedCount(const ChainState& state, uint64_t count, uint64_t min_wire_size);
// Before a prefix is written: `count` must fit in uint32.
void CheckWrittenCount(uint64_t count);

}  // namespace Vardent
