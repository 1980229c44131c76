// Slicing-by-8: eight bytes per step through eight 256-entry tables.
#include "common/crc64.h"

#include <array>
#include <cstddef>

#include "common/buffer_serialization.h"

namespace Vardent {

namespace {

constexpr uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ULL;
constexpr size_t kSlices = 8;
constexpr size_t kByteValues = 256;

using Tables = std::array<std::array<uint64_t, kByteValues>, kSlices>;

// Table 0 is the CRC of each single byte; table k is table k-1 advanced by
// one zero byte, so table k serves the byte k places before a word's end.
constexpr Tables MakeTables() {
  Tables tables{};
  for (size_t i = 0; i < kByteValues; ++i) {
    uint64_t value = i;
    for (int bit = 0; bit < 8; ++bit)
      value = (value >> 1) ^ ((value & 1) != 0 ? kReflectedPolynomial : 0);
    tables[0][i] = value;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t i = 0; i < kByteValues; ++i) {
      const uint64_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

inline uint64_t UpdateByte(uint64_t value, unsigned char byte) {
  return kTables[0][(value ^ byte) & 0xFF] ^ (value >> 8);
}

}  // namespace

uint64_t Crc64(uint64_t initial, const ConstBuffer& data) {
  const auto* bytes = static_cast<const unsigned char*>(data.GetData());
  uint64_t left = data.GetSize();
  uint64_t value = initial;

  // Words are loaded unaligned: journal records start anywhere, and a
  // byte-by-byte lead-in costs a short record more than the loads do.
  for (; left >= kSlices; bytes += kSlices, left -= kSlices) {
    const uint64_t word = internal::LoadLittleEndian<uint64_t>(bytes);
    // Zero data leaves a zero value zero: snapshots hold long zero runs.
    if (value == 0 && word == 0) continue;
    value ^= word;
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    value = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^
            kTables[5][(low >> 16) & 0xFF] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^
            kTables[2][(high >> 8) & 0xFF] ^ kTables[1][(high >> 16) & 0xFF] ^
            kTables[0][high >> 24];
  }
  for (; left > 0; --left) value = UpdateByte(value, *bytes++);
  return value;
}

}  // namespace Vardent
