// Encoding a log message into a binary log record.
#include "logging_lib/log_binary_record.h"

#include <bit>
#include <cstring>
#include <limits>

#include "common/exception.h"
#include "logging_lib/log_context.h"

namespace LoggingLib {

// Values are copied in host order; the files are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// These numbers are written into the files, so changing one changes the format. Each value starts
// with its tag, which tells how many bytes follow; the two modes have none.
enum Tag : uint8_t {
  kBool = 1,
  kSignedChar = 2,
  kUnsignedChar = 3,
  kShort = 4,
  kUnsignedShort = 5,
  kInt = 6,
  kUnsignedInt = 7,
  kLong = 8,
  kUnsignedLong = 9,
  kFloat = 10,
  kDouble = 11,
  kPointer = 12,
  kError = 13,
  kString = 14,
  kPrintfMode = 15,
  kBraceMode = 16,
};

constexpr int64_t kNanosecondsPerMicrosecond = 1000;
constexpr size_t kMaxStringSize = std::numeric_limits<uint16_t>::max();
constexpr unsigned kMaxValuesInItem = std::numeric_limits<uint8_t>::max();
constexpr uint8_t kCharactersFollow = 1;
constexpr uint8_t kKeyOnly = 0;

// Written and read by the log writer thread only.
uint64_t file_start_sequence = 0;

}  // namespace

// A literal whose tag is at or below this number has not been stored in the current file. With 100
// here, a literal tagged 90 is written out again, and one tagged 105 is written as its key alone.
uint64_t GetFileStartSequence() { return file_start_sequence; }
// Has to be raised before the records of a new file are encoded, or they would refer by key to
// characters that only the previous file holds.
void SetFileStartSequence(uint64_t sequence) { file_start_sequence = sequence; }

// The order of the appends is the record layout: total size, sequence, time, thread, level, then
// the message and any contexts.
LogBinaryRecord::LogBinaryRecord(const LogMessage& message, unsigned long sequence)
    : sequence_(sequence) {
  // The first eight bytes hold the write position, which is also the record's size. This must come
  // before the first Append, which reads it.
  SetPosition(sizeof(uint64_t));
  Append(&sequence_, sizeof(sequence_));
  // Fixed-width copies keep the field sizes independent of what the getters return. Fractions of a
  // microsecond are dropped.
  const int64_t microseconds = message.GetTime() / kNanosecondsPerMicrosecond;
  const int32_t thread = message.GetThread();
  const uint8_t level = message.GetLevel();
  Append(&microseconds, sizeof(microseconds));
  Append(&thread, sizeof(thread));
  Append(&level, sizeof(level));
  message.Write(this);
  if (message.GetContexts()) message.GetContexts()->Write(this);
}

// Includes the eight bytes of the size field itself.
unsigned long LogBinaryRecord::GetSize() const { return Position(); }

size_t LogBinaryRecord::Position() const {
  uint64_t position;
  std::memcpy(&position, buffer_, sizeof(position));
  return position;
}

void LogBinaryRecord::SetPosition(size_t position) {
  const uint64_t value = position;
  std::memcpy(buffer_, &value, sizeof(value));
}

// Appends all bytes or none. After one refusal the record stays full, so a smaller piece cannot
// land behind a missing one.
bool LogBinaryRecord::Append(const void* data, size_t size) {
  if (full_) return false;
  const size_t position = Position();
  // The position never exceeds the capacity, so this subtraction cannot wrap, while position +
  // size could for a huge size.
  if (size > kCapacity - position) {
    full_ = true;
    return false;
  }
  // The modes pass a null payload of size zero, and memcpy must not be given null even then.
  if (size != 0) std::memcpy(buffer_ + position, data, size);
  SetPosition(position + size);
  return true;
}

bool LogBinaryRecord::AppendValue(uint8_t tag, const void* payload, size_t size) {
  // A full count byte cannot say more; the rest of the item is left out.
  if (full_ || values_in_item_ == kMaxValuesInItem) return false;
  // Tag and payload are checked together, so a tag is never left without its payload. With 8 bytes
  // left, a double needs 1 + 8, so neither part is written.
  if (1 + size > kCapacity - Position()) {
    full_ = true;
    return false;
  }
  Append(&tag, 1);
  Append(payload, size);
  ++values_in_item_;
  return true;
}

// The type T sets the payload width, so callers name it where the C++ type's own size should not
// decide.
template <class T>
void LogBinaryRecord::AppendNumber(uint8_t tag, T value) {
  AppendValue(tag, &value, sizeof(value));
}

bool LogBinaryRecord::AppendString(const char* text, size_t size) {
  // Longer strings are cut to 65535 bytes, the most the two-byte length can state.
  const uint16_t length = static_cast<uint16_t>(size < kMaxStringSize ? size : kMaxStringSize);
  const uint8_t tag = kString;
  // Tag, length and characters go in together or not at all: a one-character string takes 1 + 2 +
  // 1 bytes. The value count is left to the caller, because texts use this too and are not values.
  if (full_ || sizeof(tag) + sizeof(length) + length > kCapacity - Position()) {
    full_ = true;
    return false;
  }
  Append(&tag, sizeof(tag));
  Append(&length, sizeof(length));
  Append(text, length);
  return true;
}

void LogBinaryRecord::WriteText(const Vardent::Trace::Text& text) {
  const char* characters = text.Get();
  // The address identifies the text, so later records can refer to characters already stored in
  // the file.
  const uint64_t key = reinterpret_cast<uintptr_t>(characters);
  if (!Append(&key, sizeof(key))) return;
  // Owned texts read tag 0 and so are stored every time.
  const bool store = characters != nullptr && text.GetTag() <= GetFileStartSequence();
  const size_t size = store ? std::strlen(characters) : 0;
  const size_t stored_size = size < kMaxStringSize ? size : kMaxStringSize;
  // The flag precedes the characters, so their room is checked before it is written: flag, tag,
  // length and the possibly cut text, 5 bytes for a single character.
  const bool fits = store && sizeof(uint8_t) + sizeof(uint8_t) + sizeof(uint16_t) + stored_size <=
                                 kCapacity - Position();
  const uint8_t flag = fits ? kCharactersFollow : kKeyOnly;
  if (!Append(&flag, sizeof(flag))) return;
  if (store && !fits) {
    // The characters are missing: the literal stays untagged so the next
    // record of the file stores it, and nothing further is appended.
    full_ = true;
    return;
  }
  // Tagged only once the characters are in. With a file start of 100, a literal stored by record
  // 105 is tagged 105, and record 106 then writes just its key and flag.
  if (fits && AppendString(characters, size)) {
    // The tag word belongs to the literal's site record, not to the holder.
    const_cast<Vardent::Trace::Text&>(text).SetTag(sequence_);
  }
}

void LogBinaryRecord::WriteParams(const Vardent::Trace::Params& params) {
  // The count is known only after the values are written, so a zero holds its place and is
  // overwritten below.
  const size_t count_at = Position();
  const uint8_t none = 0;
  if (!Append(&none, sizeof(none))) return;
  // An error among the values has parameters of its own and comes back here, so the outer count is
  // set aside and restored at the end.
  const unsigned outer = values_in_item_;
  values_in_item_ = 0;
  if (!params.Empty()) params(*this);
  // Only values actually written are counted, so the count never promises
  // more than the record holds.
  const uint8_t count = static_cast<uint8_t>(values_in_item_);
  // Patched in place, because Append would refuse once the values have filled the record.
  std::memcpy(buffer_ + count_at, &count, sizeof(count));
  values_in_item_ = outer;
}

// Stored as one byte of 0 or 1, whatever the size of bool.
void LogBinaryRecord::Parse(bool value) { AppendNumber<uint8_t>(kBool, value ? 1 : 0); }
void LogBinaryRecord::Parse(signed char value) { AppendNumber(kSignedChar, value); }
void LogBinaryRecord::Parse(unsigned char value) { AppendNumber(kUnsignedChar, value); }
void LogBinaryRecord::Parse(short value) { AppendNumber(kShort, value); }
void LogBinaryRecord::Parse(unsigned short value) { AppendNumber(kUnsignedShort, value); }
void LogBinaryRecord::Parse(int value) { AppendNumber(kInt, value); }
void LogBinaryRecord::Parse(unsigned int value) { AppendNumber(kUnsignedInt, value); }
void LogBinaryRecord::Parse(long value) { AppendNumber<int64_t>(kLong, value); }
void LogBinaryRecord::Parse(unsigned long value) { AppendNumber<uint64_t>(kUnsignedLong, value); }
// Shares tag and width with long, so a reader cannot tell the two apart.
void LogBinaryRecord::Parse(long long value) { AppendNumber<int64_t>(kLong, value); }
void LogBinaryRecord::Parse(unsigned long long value) {
  AppendNumber<uint64_t>(kUnsignedLong, value);
}
void LogBinaryRecord::Parse(float value) { AppendNumber(kFloat, value); }
void LogBinaryRecord::Parse(double value) { AppendNumber(kDouble, value); }
// Only the address is recorded; nothing is read through it.
void LogBinaryRecord::Parse(const void* value) {
  AppendNumber<uint64_t>(kPointer, reinterpret_cast<uintptr_t>(value));
}

void LogBinaryRecord::Parse(const Vardent::Error& value) {
  const uint32_t code = value.GetCode();
  // The code is part of the counted value. Code 0 ends the error here, so line, texts and
  // parameters follow only a nonzero code.
  if (!AppendValue(kError, &code, sizeof(code)) || code == 0) return;
  const uint32_t line = value.GetLine();
  if (!Append(&line, sizeof(line))) return;
  WriteText(value.GetFile());
  WriteText(value.GetFunction());
  WriteText(value.GetMessage());
  WriteParams(value.GetParams());
}

void LogBinaryRecord::Parse(const std::string& value) {
  // AppendString does not know the count limit, so it is checked here; the string is counted only
  // if it was written.
  if (full_ || values_in_item_ == kMaxValuesInItem) return;
  if (AppendString(value.data(), value.size())) ++values_in_item_;
}

// A mode change is a bare tag placed among the values, in call order, and uses up one of the 255
// counts.
void LogBinaryRecord::SetPrintfMode() { AppendValue(kPrintfMode, nullptr, 0); }
void LogBinaryRecord::SetBraceMode() { AppendValue(kBraceMode, nullptr, 0); }

}  // namespace LoggingLib
