// CRC-64 of journal records and legacy snapshot files.
#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace Vardent {

// The CRC-64 of ECMA-182 in its bit-reflected form (reflected polynomial
// 0xC96C5795D7870F42, the table of CRC-64/XZ), with reflected input and
// output, the given initial value and no final XOR: for each byte b,
//   value = table[(value ^ b) & 0xFF] ^ (value >> 8).
// Passing a previous result as `initial` continues it over more data; empty
// data returns `initial`. With initial 0, "123456789" gives
// 0x2B9C7EE4E2780C8A and any run of zero bytes gives 0.
uint64_t Crc64(uint64_t initial, const ConstBuffer& data);

namespace internal {
// The same with the tables alone, as on a processor without carry-less
// multiplication.
uint64_t Crc64WithTables(uint64_t initial, const ConstBuffer& data);
}  // namespace internal

}  // namespace Vardent
