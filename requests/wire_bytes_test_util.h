// Test helper: expected wire bytes built by hand, byte by byte, independent of the field encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vardent::testing {

// Appends little-endian integers and uint32-prefixed strings and counts.
// Each value is cut into bytes with shifts, so a fault in the encoder cannot
// hide in a shared helper.
class WireBytes {
 public:
  WireBytes& U8(uint64_t value) { return Int(value, 1); }
  WireBytes& U16(uint64_t value) { return Int(value, 2); }
  WireBytes& U32(uint64_t value) { return Int(value, 4); }
  WireBytes& U64(uint64_t value) { return Int(value, 8); }
  // The bytes as they stand, without a prefix.
  WireBytes& Raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  WireBytes& Str(std::string_view text) { return U32(text.size()).Raw(text); }
  // A string as journal bodies hold it: a uint64 length, then the bytes.
  WireBytes& Str64(std::string_view text) { return U64(text.size()).Raw(text); }
  WireBytes& Strings(const std::vector<std::string>& texts) {
    U32(texts.size());
    for (const std::string& text : texts) Str(text);
    return *this;
  }
  template <class T>
  WireBytes& U64s(const std::vector<T>& values) {
    U32(values.size());
    for (uint64_t value : values) U64(value);
    return *this;
  }
  WireBytes& Append(const WireBytes& other) { return Raw(other.bytes_); }

  const std::string& Get() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }

 private:
  WireBytes& Int(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }

  std::string bytes_;
};

}  // namespace Vardent::testing
