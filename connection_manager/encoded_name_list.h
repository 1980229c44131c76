// A listing of names with a fixed-size value each, built in the wire form of
// a map of string to that value, so that an answer of many names costs no
// node or string per entry and leaves as one piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connection_manager/field_limits.h"
#include "connection_manager/field_types.h"

namespace Vardent {

// Entries are appended in ascending byte order (unsigned), each name once:
// the order and uniqueness of a map on the wire are the appender's to keep.
// Written as a map of string to V: u32 n, then per entry u32 name length,
// the name's bytes, V's bytes (little-endian).
template <FixedField V>
class EncodedNameList {
 public:
  // Throws 0x980001 for a name of 2^32 or more bytes, appending nothing.
  void Append(std::string_view name, const V& value) {
    CheckWrittenCount(name.size());
    const uint32_t length = static_cast<uint32_t>(name.size());
    if (entries_.empty()) entries_.reserve(kFirstReserve);
    entries_.append(reinterpret_cast<const char*>(&length), sizeof(length));
    entries_.append(name);
    entries_.append(reinterpret_cast<const char*>(&value), sizeof(V));
    ++count_;
  }
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    entries_.clear();
    count_ = 0;
  }
  // The entries after the count prefix.
  const std::string& GetEntries() const { return entries_; }

 private:
  // A folder's worth of short names, so that a listing grows a few times at most.
  static constexpr size_t kFirstReserve = 1024;

  std::string entries_;
  uint64_t count_ = 0;
};

}  // namespace Vardent
