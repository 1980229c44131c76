// Binary serialisation of unsigned integers and strings into and out of views.
//
// Byte layout, binding for every stored file and message built on it; values
// follow one another with no gap, padding or alignment:
//   uint64_t     8 bytes, least significant first
//   uint32_t     4 bytes, least significant first
//   uint8_t      1 byte
//   std::string  its length n as a uint64_t (8 bytes), then the n bytes; no
//                terminator. "abc" is 03 00 00 00 00 00 00 00 61 62 63.
//
// Each operator checks the space (or data) first, then copies and consumes the
// bytes from the front of the view, and returns the view so calls chain. A
// failed integer read or write leaves the view and the value unchanged; a
// failed string write writes nothing; a string read whose body is short has
// consumed its 8 length bytes but leaves the string unchanged, so a corrupt
// length fails instead of allocating.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/buffer.h"

namespace Vardent {

static_assert(std::is_same_v<uint64_t, unsigned long>, "uint64_t is unsigned long");
static_assert(std::is_same_v<uint32_t, unsigned int>, "uint32_t is unsigned int");
static_assert(std::is_same_v<uint8_t, unsigned char>, "uint8_t is unsigned char");

namespace internal {

// The bytes of an unsigned value, least significant first.
template <class T>
void StoreLittleEndian(void* target, T value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(target, &value, sizeof value);
  } else {
    auto* bytes = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < sizeof value; ++i)
      bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

template <class T>
T LoadLittleEndian(const void* source) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, source, sizeof value);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(source);
    value = 0;
    for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  }
  return value;
}

template <class T>
MutableBuffer& WriteUnsigned(MutableBuffer& buffer, T value) {
  buffer.ValidateSize(sizeof value);
  StoreLittleEndian(buffer.GetData(), value);
  buffer.Cut(sizeof value);
  return buffer;
}

template <class T>
ConstBuffer& ReadUnsigned(ConstBuffer& buffer, T& value) {
  buffer.ValidateSize(sizeof value);
  value = LoadLittleEndian<T>(buffer.GetData());
  buffer.Cut(sizeof value);
  return buffer;
}

}  // namespace internal

inline MutableBuffer& operator<<(MutableBuffer& buffer, const uint64_t& value) {
  return internal::WriteUnsigned(buffer, value);
}
inline MutableBuffer& operator<<(MutableBuffer& buffer, const uint32_t& value) {
  return internal::WriteUnsigned(buffer, value);
}
inline MutableBuffer& operator<<(MutableBuffer& buffer, const uint8_t& value) {
  return internal::WriteUnsigned(buffer, value);
}
MutableBuffer& operator<<(MutableBuffer& buffer, const std::string& value);

inline ConstBuffer& operator>>(ConstBuffer& buffer, uint64_t& value) {
  return internal::ReadUnsigned(buffer, value);
}
inline ConstBuffer& operator>>(ConstBuffer& buffer, uint32_t& value) {
  return internal::ReadUnsigned(buffer, value);
}
inline ConstBuffer& operator>>(ConstBuffer& buffer, uint8_t& value) {
  return internal::ReadUnsigned(buffer, value);
}
ConstBuffer& operator>>(ConstBuffer& buffer, std::string& value);

}  // namespace Vardent
