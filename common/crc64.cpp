// Carry-less multiplication where the processor has it, 16 bytes per step;
// slicing-by-8 (eight bytes per step through eight 256-entry tables) for the
// rest and elsewhere.
#include "common/crc64.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint64_t UpdateWithTables(uint64_t value, const unsigned char* bytes, uint64_t left) {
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

#if defined(__x86_64__)

// The value is the remainder of the data read so far, times x^64, modulo
// P = x^64 + kPolynomial, with x^63 in bit 0 (reflected). The constants
// below are worked out in the plain order (x^i in bit i) and then reflected.
constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ULL;

constexpr uint64_t Reflect(uint64_t value) {
  uint64_t reflected = 0;
  for (int bit = 0; bit < 64; ++bit) reflected |= ((value >> bit) & 1) << (63 - bit);
  return reflected;
}

// x^n mod P.
constexpr uint64_t PowerModP(int n) {
  uint64_t value = 1;
  for (int i = 0; i < n; ++i) value = (value << 1) ^ ((value >> 63) != 0 ? kPolynomial : 0);
  return value;
}

// floor(x^128 / P) without its x^64 term, by long division.
constexpr uint64_t QuotientBelowX64() {
  uint64_t quotient = 0;
  uint64_t window = 0;  // the dividend's 64 terms below the current one
  bool term = true;     // the current term, x^d
  for (int d = 128; d >= 64; --d) {
    if (term) {
      if (d < 128) quotient |= uint64_t{1} << (d - 64);
      window ^= kPolynomial;
    }
    term = (window >> 63) != 0;
    window <<= 1;
  }
  return quotient;
}

static_assert(Reflect(kPolynomial) == kReflectedPolynomial, "one polynomial");

// A carry-less product of two reflected 64-bit values is the reflected
// 128-bit product times x, which these constants take back: multiplying by
// x^(n-1) mod P advances by x^n.
constexpr uint64_t kAdvance128 = Reflect(PowerModP(127));  // a block's high half by 128 bits
constexpr uint64_t kAdvance192 = Reflect(PowerModP(191));  // its low half by 192
// For the Barrett reduction: the quotient's and the polynomial's terms from
// x^64 down to x^1, so that the lower half of a product lines up with the
// quotient's bits; the terms x^0 (1 in both) are added apart.
constexpr uint64_t kQuotientShifted = (Reflect(QuotientBelowX64()) << 1) | 1;
constexpr uint64_t kPolynomialShifted = (kReflectedPolynomial << 1) | 1;

__attribute__((target("pclmul"))) inline uint64_t Low(__m128i value) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(value));
}

__attribute__((target("pclmul"))) inline uint64_t High(__m128i value) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(value, 8)));
}

// The value after the whole 16-byte blocks of at least one; *left keeps
// the bytes after them.
__attribute__((target("pclmul"))) uint64_t UpdateWithProducts(uint64_t value,
                                                              const unsigned char*& bytes,
                                                              uint64_t& left) {
  const __m128i advance =
      _mm_set_epi64x(static_cast<long long>(kAdvance128), static_cast<long long>(kAdvance192));
  // A 128-bit remainder-to-be: its low half holds the higher terms.
  __m128i sum = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)),
                              _mm_cvtsi64_si128(static_cast<long long>(value)));
  bytes += 16;
  left -= 16;
  for (; left >= 16; bytes += 16, left -= 16) {
    const __m128i high_terms = _mm_clmulepi64_si128(sum, advance, 0x00);
    const __m128i low_terms = _mm_clmulepi64_si128(sum, advance, 0x11);
    sum = _mm_xor_si128(_mm_xor_si128(high_terms, low_terms),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  }
  // sum * x^64 as 128 bits: the high half advanced by 128, the low by 64.
  const __m128i wide =
      _mm_xor_si128(_mm_clmulepi64_si128(sum, advance, 0x10), _mm_srli_si128(sum, 8));
  // Its remainder: subtract quotient * P, quotient = (high half * x^128 / P) / x^64.
  const __m128i quotient =
      _mm_clmulepi64_si128(wide, _mm_cvtsi64_si128(static_cast<long long>(kQuotientShifted)), 0x00);
  const __m128i product = _mm_clmulepi64_si128(
      quotient, _mm_cvtsi64_si128(static_cast<long long>(kPolynomialShifted)), 0x00);
  return High(wide) ^ Low(quotient) ^ High(product);
}

bool HasProducts() {
  // Possibly asked before the runtime's own constructors ran.
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

// Read as false before it is set, as by a static constructor: the tables
// give the same values.
const bool kHasProducts = HasProducts();

#endif

}  // namespace

namespace internal {

uint64_t Crc64WithTables(uint64_t initial, const ConstBuffer& data) {
  return UpdateWithTables(initial, static_cast<const unsigned char*>(data.GetData()),
                          data.GetSize());
}

}  // namespace internal

uint64_t Crc64(uint64_t initial, const ConstBuffer& data) {
  const auto* bytes = static_cast<const unsigned char*>(data.GetData());
  uint64_t left = data.GetSize();
  uint64_t value = initial;
#if defined(__x86_64__)
  if (left >= 16 && kHasProducts) value = UpdateWithProducts(value, bytes, left);
#endif
  return UpdateWithTables(value, bytes, left);
}

}  // namespace Vardent
