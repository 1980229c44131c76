// Test helper: reads binary log files back, following the record format alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace LoggingLib::testing {

// One text item or parameter value, rendered for comparison:
//   texts "chars" (or "?key" for a key never stored in the file),
//   values "<tag>:<value>", strings "s:<chars>", errors
//   "E:<code>:<line>:<file>:<function>:<message>[values...]".
struct DecodedItem {
  // Stays empty for key 0 without stored characters, which is how an item without text reads.
  std::string text;
  bool stored = false;  // the characters were in this record
  std::vector<std::string> values;
};

struct DecodedRecord {
  uint64_t length = 0;
  uint64_t sequence = 0;
  int64_t time = 0;  // microseconds
  int32_t thread = 0;
  uint8_t level = 0;
  DecodedItem message;
  std::vector<DecodedItem> contexts;
  // The record ends inside an item, at a field boundary: it was cut.
  bool cut = false;
};

// Reads the records of one file, keeping the texts stored under each key.
// `corrupt` tells that a field ran over its record or an item was malformed.
class BlgReader {
 public:
  // A file that cannot be opened reads as empty: no records, and corrupt is not set.
  std::vector<DecodedRecord> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ReadBytes(bytes);
  }

  // Texts learned in earlier records, or earlier calls, stay in known_ and resolve later keys.
  // corrupt is not reset either, so once it is set a further call returns no records; use a new
  // reader for an unrelated file.
  std::vector<DecodedRecord> ReadBytes(const std::string& bytes) {
    std::vector<DecodedRecord> records;
    size_t at = 0;
    while (at < bytes.size() && !corrupt) {
      uint64_t length = 0;
      if (bytes.size() - at < sizeof(length)) {
        corrupt = true;
        break;
      }
      std::memcpy(&length, bytes.data() + at, sizeof(length));
      // The fixed fields take 8 + 8 + 8 + 4 + 1 = 29 bytes. The length counts its own 8 bytes, as
      // at moves on by it from the record's start; the upper test keeps the reads inside bytes.
      if (length < 29 || length > bytes.size() - at) {
        corrupt = true;
        break;
      }
      // A record found corrupt while being read is still added, with what was decoded, and the
      // loop then stops.
      records.push_back(ReadRecord(bytes.data() + at, length));
      at += length;
    }
    return records;
  }

  DecodedRecord ReadRecord(const char* data, size_t length) {
    begin_ = data;
    end_ = data + length;
    at_ = data;
    cut_ = false;
    DecodedRecord record;
    // The order of these calls is the order of the bytes in the file. Their results can be ignored
    // when the length is at least 29, as ReadBytes makes sure.
    Take(&record.length);
    Take(&record.sequence);
    Take(&record.time);
    Take(&record.thread);
    Take(&record.level);
    if (ReadItem(&record.message)) {
      while (at_ < end_ && !cut_ && !corrupt) {
        DecodedItem context;
        const bool whole = ReadItem(&context);
        // A context that broke off is kept too, so that a test can see how far it got.
        record.contexts.push_back(context);
        if (!whole) break;
      }
    }
    record.cut = cut_;
    return record;
  }

  bool corrupt = false;

 private:
  // False at the record's end; a field cut in its middle is corrupt.
  bool Need(size_t size) {
    // Once either flag is set, every further read of the record fails, so callers need only pass
    // false upwards. For a four-byte field, 0 bytes left means cut, while 2 bytes left means
    // corrupt.
    if (cut_ || corrupt) return false;
    const size_t left = static_cast<size_t>(end_ - at_);
    if (left >= size) return true;
    if (left == 0) {
      cut_ = true;
    } else {
      corrupt = true;
    }
    return false;
  }
  template <class T>
  bool Take(T* value) {
    if (!Need(sizeof(T))) return false;
    // Fields lie packed without alignment, so they are copied instead of read through a cast
    // pointer; the bytes are taken in the machine's own order.
    std::memcpy(value, at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }

  bool ReadItem(DecodedItem* item) { return ReadText(item) && ReadParams(&item->values); }

  bool ReadText(DecodedItem* item) {
    uint64_t key = 0;
    uint8_t flag = 0;
    if (!Take(&key) || !Take(&flag)) return false;
    // Characters can only be stored under a real key, since key 0 stands for no text.
    if (flag > 1 || (flag == 1 && key == 0)) {
      corrupt = true;
      return false;
    }
    if (flag == 1) {
      uint8_t tag = 0;
      std::string characters;
      if (!Take(&tag)) return false;
      if (tag != 14) {
        corrupt = true;
        return false;
      }
      if (!ReadString(&characters)) return false;
      // Entered as soon as the characters are read, so later records can resolve the key even if
      // this one breaks off in its parameters. A key stored again takes the new characters.
      known_[key] = characters;
      item->text = characters;
      item->stored = true;
      return true;
    }
    if (key == 0) return true;
    const auto known = known_.find(key);
    item->text = known != known_.end() ? known->second : "?" + std::to_string(key);
    return true;
  }

  bool ReadString(std::string* value) {
    uint16_t length = 0;
    // A zero length passes Need even at the record's very end, so an empty string there is whole,
    // not cut.
    if (!Take(&length) || !Need(length)) return false;
    value->assign(at_, length);
    at_ += length;
    return true;
  }

  bool ReadParams(std::vector<std::string>* values) {
    uint8_t count = 0;
    if (!Take(&count)) return false;
    for (uint8_t i = 0; i < count; ++i) {
      std::string value;
      const bool whole = ReadValue(&value);
      // A whole value is never empty, as each rendering has a prefix. An empty one means nothing
      // was decoded, while an error cut halfway still leaves its beginning, such as "E:5".
      if (!value.empty()) values->push_back(value);
      if (!whole) return false;
    }
    return true;
  }

  template <class T>
  bool Number(const char* tag, std::string* value) {
    T number{};
    if (!Take(&number)) return false;
    std::ostringstream text;
    // The unary plus promotes the one-byte types to int; without it the stream would print 65 as
    // the character "A" instead of "u8:65".
    text << tag << ':' << +number;
    *value = text.str();
    return true;
  }

  bool ReadValue(std::string* value) {
    uint8_t tag = 0;
    if (!Take(&tag)) return false;
    switch (tag) {
      case 1:
        return Number<uint8_t>("bool", value);
      case 2:
        return Number<int8_t>("i8", value);
      case 3:
        return Number<uint8_t>("u8", value);
      case 4:
        return Number<int16_t>("i16", value);
      case 5:
        return Number<uint16_t>("u16", value);
      case 6:
        return Number<int32_t>("i32", value);
      case 7:
        return Number<uint32_t>("u32", value);
      case 8:
        return Number<int64_t>("i64", value);
      case 9:
        return Number<uint64_t>("u64", value);
      case 10:
        return Number<float>("f32", value);
      case 11:
        return Number<double>("f64", value);
      case 12:
        return Number<uint64_t>("ptr", value);
      case 13:
        return ReadError(value);
      case 14: {
        std::string characters;
        if (!ReadString(&characters)) return false;
        *value = "s:" + characters;
        return true;
      }
      // Tags 15 and 16 have no bytes after them, yet each takes one place in the parameter count.
      case 15:
        *value = "printf";
        return true;
      case 16:
        *value = "brace";
        return true;
      default:
        corrupt = true;
        return false;
    }
  }

  bool ReadError(std::string* value) {
    uint32_t code = 0;
    *value = "E:";
    if (!Take(&code)) return false;
    *value += std::to_string(code);
    // Code 0 ends the error at once, giving "E:0"; reading on would take the next value's bytes
    // for a line number.
    if (code == 0) return true;
    uint32_t line = 0;
    if (!Take(&line)) return false;
    *value += ":" + std::to_string(line);
    DecodedItem file, function, message;
    // The parameters may hold errors again, so this can recurse through ReadValue. The && chain
    // stops at the first failed part, and the parts read so far are still rendered below.
    const bool whole =
        ReadText(&file) && ReadText(&function) && ReadText(&message) && ReadParams(&message.values);
    *value += ":" + file.text + ":" + function.text + ":" + message.text + "[";
    for (size_t i = 0; i < message.values.size(); ++i) {
      *value += (i == 0 ? "" : ",") + message.values[i];
    }
    *value += "]";
    return whole;
  }

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* at_ = nullptr;
  bool cut_ = false;
  std::map<uint64_t, std::string> known_;
};

}  // namespace LoggingLib::testing
