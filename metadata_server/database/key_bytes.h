// Byte helpers that the trie's walks and its lookup caches share.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Vardent {

namespace TrieImplementation {

// How many of the first `length` bytes of a and b are equal, counted a word
// at a time.
inline uint64_t SharedBytes(const char* a, const char* b, uint64_t length) {
  uint64_t shared = 0;
  for (; shared + sizeof(uint64_t) <= length; shared += sizeof(uint64_t)) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + shared, sizeof x);
    std::memcpy(&y, b + shared, sizeof y);
    if (x != y) {
      const uint64_t diff = x ^ y;
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                  : std::countl_zero(diff);
      return shared + static_cast<uint64_t>(bits) / 8;
    }
  }
  while (shared < length && a[shared] == b[shared]) ++shared;
  return shared;
}

// The first 8 bytes of `key`, padded with zeros, the first byte highest.
inline uint64_t HeadOf(std::string_view key) {
  uint64_t head = 0;
  for (uint64_t i = 0; i < sizeof head; ++i) {
    head = (head << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
  }
  return head;
}

// A hash of a name (a folder's for the resume cache, a whole key for the
// leaf cache), to pick its entries by: a multiply and a shift per word, as
// the names are short.
inline uint64_t NameHash(std::string_view name) {
  constexpr uint64_t kMultiplier = 0xBF58476D1CE4E5B9;
  uint64_t hash = name.size() * 0x9E3779B97F4A7C15;
  const char* bytes = name.data();
  uint64_t left = name.size();
  while (left > 0) {
    uint64_t word = 0;
    const uint64_t taken = std::min<uint64_t>(left, sizeof word);
    if (taken == sizeof word) {
      std::memcpy(&word, bytes, sizeof word);
    } else {
      for (uint64_t i = 0; i < taken; ++i) {
        word |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
      }
    }
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 31;
    bytes += taken;
    left -= taken;
  }
  return hash ^ (hash >> 29);
}

}  // namespace TrieImplementation

}  // namespace Vardent
