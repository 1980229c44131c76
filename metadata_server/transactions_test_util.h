// Test helpers for transactions: journal bodies written byte by byte.
#pragma once

#include <cstdint>
#include <string>

namespace Vardent::testing {

// Little-endian integers and strings with a uint64 length, as journal bodies
// hold them; written independently of the code under test.
class Body {
 public:
  Body& U8(uint8_t value) { return Int(value, 1); }
  Body& U32(uint32_t value) { return Int(value, 4); }
  Body& U64(uint64_t value) { return Int(value, 8); }
  Body& Str(const std::string& value) {
    U64(value.size());
    bytes_ += value;
    return *this;
  }
  const std::string& Get() const { return bytes_; }

 private:
  Body& Int(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }

  std::string bytes_;
};

// "03 00 61" -> the three bytes.
inline std::string Hex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return bytes;
}

}  // namespace Vardent::testing
