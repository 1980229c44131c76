// Placeholder filling, printf formatting and the text form of errors.
#include "trace/formatter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/exception.h"

namespace Vardent {

namespace {

constexpr std::string_view kSuccessText = "Success";
constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";
constexpr std::string_view kExtrasSeparator = ", ";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
// Placeholders are numbered 0 (brace mode's first) to 10.
constexpr uint8_t kLastPlaceholderIndex = 10;
// Significant digits of a floating value's text form.
constexpr int kFloatingPrecision = 6;
// Room for any 64-bit number in decimal or hexadecimal.
constexpr size_t kNumberBufferSize = 24;
// An error's text head without its file and function: "E:", the code, ": ",
// ":", the line, " (" and ") ".
constexpr size_t kHeaderFixedSize = 2 + 8 + 2 + 1 + 10 + 2 + 2;
// Inserted ranges a typical message needs; reserved at the first insertion.
constexpr size_t kTypicalInsertions = 8;

struct PlaceholderPair {
  std::string text;  // "%1%" or "{1}"
  std::string hex;   // "%x1%" or "{x1}"
};
using PlaceholderRow = std::array<PlaceholderPair, kLastPlaceholderIndex + 1>;

struct PlaceholderTable {
  PlaceholderRow percent;
  PlaceholderRow brace;
};

const PlaceholderTable& Placeholders() {
  static const PlaceholderTable table = [] {
    PlaceholderTable built;
    for (uint8_t index = 0; index <= kLastPlaceholderIndex; ++index) {
      const std::string name = std::to_string(index);
      built.percent[index] = {"%" + name + "%", "%x" + name + "%"};
      built.brace[index] = {"{" + name + "}", "{x" + name + "}"};
    }
    return built;
  }();
  return table;
}

// The pair for `index` wrapped for brace mode or, otherwise, placeholder mode.
const PlaceholderPair& MakePlaceholders(bool brace, uint8_t index) {
  const PlaceholderTable& table = Placeholders();
  return brace ? table.brace[index] : table.percent[index];
}

void AppendDecimal(std::string* out, auto number) {
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
  out->append(buffer, result.ptr);
}

// Most significant digit first, leading zeros removed; zero gives "0".
void AppendHexDigits(std::string* out, uint64_t pattern, const char* digits) {
  char buffer[kNumberBufferSize];
  char* end = buffer + sizeof(buffer);
  char* begin = end;
  do {
    *--begin = digits[pattern & 0xF];
    pattern >>= 4;
  } while (pattern != 0);
  out->append(begin, end);
}

// As printf's "%g" writes it, whatever the locale.
void AppendFloating(std::string* out, double value) {
  char buffer[kNumberBufferSize + kFloatingPrecision];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                    std::chars_format::general, kFloatingPrecision);
  out->append(buffer, result.ptr);
}

}  // namespace

namespace Trace {

struct ParamsToTextConverter::Value {
  enum class Kind { kBool, kSigned, kUnsigned, kFloating, kPointer, kString, kError };

  Kind kind;
  // The bit pattern at the type's own width: integers, floating values, pointers.
  uint64_t pattern = 0;
  int64_t number = 0;  // signed integers and bool
  double floating = 0;
  const void* pointer = nullptr;
  const std::string* string = nullptr;
  const Error* error = nullptr;
};

namespace {

using Value = ParamsToTextConverter::Value;
using Kind = Value::Kind;

template <class T>
Value IntegerValue(T number) {
  Value value{std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned};
  value.pattern = static_cast<std::make_unsigned_t<T>>(number);
  value.number = static_cast<int64_t>(number);
  return value;
}

// Writes the text form into `storage` unless it can be viewed in place.
std::string_view TextForm(const Value& value, std::string* storage) {
  switch (value.kind) {
    case Kind::kBool:
      return value.number != 0 ? kTrueText : kFalseText;
    case Kind::kSigned:
      AppendDecimal(storage, value.number);
      break;
    case Kind::kUnsigned:
      AppendDecimal(storage, value.pattern);
      break;
    case Kind::kFloating:
      AppendFloating(storage, value.floating);
      break;
    case Kind::kPointer:
      if (value.pointer == nullptr) return "0";
      storage->append("0x");
      AppendHexDigits(storage, value.pattern, kLowerDigits);
      break;
    case Kind::kString:
      return *value.string;
    case Kind::kError:
      *storage = ErrorToText(*value.error);
      break;
  }
  return *storage;
}

std::string HexForm(const Value& value) {
  std::string form;
  switch (value.kind) {
    case Kind::kString:
      form.reserve(value.string->size() * 2);
      for (const char c : *value.string) {
        const auto byte = static_cast<unsigned char>(c);
        form.push_back(kUpperDigits[byte >> 4]);
        form.push_back(kUpperDigits[byte & 0xF]);
      }
      break;
    case Kind::kError:
      form = ErrorToText(*value.error);
      break;
    default:
      AppendHexDigits(&form, value.pattern, kUpperDigits);
      break;
  }
  return form;
}

// What one printf conversion reads from the argument list.
enum class Argument {
  kInt,
  kUnsigned,
  kLong,
  kUnsignedLong,
  kDouble,
  kLongDouble,
  kPointer,
  kString
};

// The argument the conversion that opens `segment` reads, or nothing when it
// reads none, more than one ("*", "%n$"), writes ("%n") or is unknown: such a
// conversion is never handed a value.
std::optional<Argument> ConversionArgument(std::string_view segment) {
  size_t at = 1;  // past the "%"
  auto next = [&]() { return at < segment.size() ? segment[at] : '\0'; };
  while (next() != '\0' && std::string_view("-+ #0'I").find(next()) != std::string_view::npos) ++at;
  while ((next() >= '0' && next() <= '9') || next() == '.') ++at;
  if (next() == '*' || next() == '$') return std::nullopt;
  std::string_view length;
  const size_t length_start = at;
  while (next() != '\0' && std::string_view("hlqLjzZt").find(next()) != std::string_view::npos)
    ++at;
  length = segment.substr(length_start, at - length_start);
  const bool wide = length == "l" || length == "ll" || length == "q" || length == "j" ||
                    length == "z" || length == "Z" || length == "t";
  const bool narrow = length.empty() || length == "h" || length == "hh";
  switch (next()) {
    case 'd':
    case 'i':
      if (wide) return Argument::kLong;
      if (narrow) return Argument::kInt;
      return std::nullopt;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (wide) return Argument::kUnsignedLong;
      if (narrow) return Argument::kUnsigned;
      return std::nullopt;
    case 'c':
      if (length.empty()) return Argument::kInt;
      return std::nullopt;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length.empty() || length == "l") return Argument::kDouble;
      if (length == "L") return Argument::kLongDouble;
      return std::nullopt;
    case 'p':
      if (length.empty()) return Argument::kPointer;
      return std::nullopt;
    case 's':
      if (length.empty()) return Argument::kString;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

template <class Arg>
bool Printf(const std::string& format, Arg arg, std::string* out) {
  const int size = std::snprintf(nullptr, 0, format.c_str(), arg);
  if (size < 0) return false;
  // Room for the terminator too, so the last character is never cut.
  out->resize(static_cast<size_t>(size) + 1);
  const int written = std::snprintf(out->data(), out->size(), format.c_str(), arg);
  if (written < 0 || written > size) return false;
  out->resize(static_cast<size_t>(written));
  return true;
}

// Formats `value` with `segment` (one conversion and the plain text after
// it) when the conversion suits the value's type.
bool FormatSegment(const Value& value, const std::string& segment, std::string* out) {
  const std::optional<Argument> argument = ConversionArgument(segment);
  if (!argument) return false;
  const bool integer =
      value.kind == Kind::kBool || value.kind == Kind::kSigned || value.kind == Kind::kUnsigned;
  const int64_t number =
      value.kind == Kind::kUnsigned ? static_cast<int64_t>(value.pattern) : value.number;
  switch (*argument) {
    case Argument::kInt:
      return integer && Printf(segment, static_cast<int>(number), out);
    case Argument::kUnsigned:
      return integer && Printf(segment, static_cast<unsigned int>(number), out);
    case Argument::kLong:
      return integer && Printf(segment, static_cast<long long>(number), out);
    case Argument::kUnsignedLong:
      return integer && Printf(segment, static_cast<unsigned long long>(number), out);
    case Argument::kDouble:
      return value.kind == Kind::kFloating && Printf(segment, value.floating, out);
    case Argument::kLongDouble:
      return value.kind == Kind::kFloating &&
             Printf(segment, static_cast<long double>(value.floating), out);
    case Argument::kPointer:
      return value.kind == Kind::kPointer && Printf(segment, value.pointer, out);
    case Argument::kString:
      return value.kind == Kind::kString && Printf(segment, value.string->c_str(), out);
  }
  return false;
}

}  // namespace

ParamsToTextConverter::ParamsToTextConverter(std::string* target) : target_(target) {}

void ParamsToTextConverter::Parse(bool value) {
  Value delivered{Kind::kBool};
  delivered.pattern = value ? 1 : 0;
  delivered.number = value ? 1 : 0;
  Deliver(delivered);
}
void ParamsToTextConverter::Parse(signed char value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(unsigned char value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(short value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(unsigned short value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(int value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(unsigned int value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(long value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(unsigned long value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(long long value) { Deliver(IntegerValue(value)); }
void ParamsToTextConverter::Parse(unsigned long long value) { Deliver(IntegerValue(value)); }

void ParamsToTextConverter::Parse(float value) {
  Value delivered{Kind::kFloating};
  delivered.pattern = std::bit_cast<uint32_t>(value);
  delivered.floating = value;
  Deliver(delivered);
}

void ParamsToTextConverter::Parse(double value) {
  Value delivered{Kind::kFloating};
  delivered.pattern = std::bit_cast<uint64_t>(value);
  delivered.floating = value;
  Deliver(delivered);
}

void ParamsToTextConverter::Parse(const void* value) {
  Value delivered{Kind::kPointer};
  delivered.pattern = reinterpret_cast<uintptr_t>(value);
  delivered.pointer = value;
  Deliver(delivered);
}

void ParamsToTextConverter::Parse(const Error& value) {
  Value delivered{Kind::kError};
  delivered.error = &value;
  Deliver(delivered);
}

void ParamsToTextConverter::Parse(const std::string& value) {
  Value delivered{Kind::kString};
  delivered.string = &value;
  Deliver(delivered);
}

void ParamsToTextConverter::SetPrintfMode() { mode_ = kPrintfMode; }

void ParamsToTextConverter::SetBraceMode() {
  mode_ = kBraceMode;
  next_index_ = 0;
}

void ParamsToTextConverter::FinishPrintf() {
  if (mode_ != kPrintfMode) return;
  while (printf_position_ < target_->size()) {
    SeekConversion();
    ++printf_position_;
  }
}

std::string ParamsToTextConverter::TakeExtraParams() {
  extras_count_ = 0;
  return std::exchange(extras_, std::string());
}

void ParamsToTextConverter::Deliver(const Value& value) {
  if (mode_ == kPrintfMode) {
    DeliverToPrintf(value);
  } else {
    DeliverToPlaceholders(value);
  }
}

void ParamsToTextConverter::DeliverToPlaceholders(const Value& value) {
  if (next_index_ > kLastPlaceholderIndex) {
    AppendExtra(value);
    return;
  }
  const PlaceholderPair& pair = MakePlaceholders(mode_ == kBraceMode, next_index_);
  ++next_index_;
  std::string text_storage;
  const bool text_placed =
      ReplaceAll(pair.text, [&]() -> std::string_view { return TextForm(value, &text_storage); });
  std::string hex_form;
  const bool hex_placed = ReplaceAll(pair.hex, [&]() -> std::string_view {
    hex_form = HexForm(value);
    return hex_form;
  });
  if (!text_placed && !hex_placed) AppendExtra(value);
}

template <class MakeForm>
bool ParamsToTextConverter::ReplaceAll(const std::string& placeholder, MakeForm make_form) {
  size_t at = FindInFormatText(placeholder, 0);
  if (at == std::string::npos) return false;
  const std::string_view form = make_form();
  if (inserted_.capacity() == 0) inserted_.reserve(kTypicalInsertions);
  while (at != std::string::npos) {
    target_->replace(at, placeholder.size(), form.data(), form.size());
    // Spans before `at` stay; those after it move by the size difference.
    size_t index = 0;
    while (index < inserted_.size() && inserted_[index].offset <= at) ++index;
    for (size_t later = index; later < inserted_.size(); ++later) {
      inserted_[later].offset = inserted_[later].offset - placeholder.size() + form.size();
    }
    inserted_.insert(inserted_.begin() + static_cast<ptrdiff_t>(index), Span{at, form.size()});
    at = FindInFormatText(placeholder, at + form.size());
  }
  return true;
}

size_t ParamsToTextConverter::FindInFormatText(const std::string& placeholder, size_t from) const {
  const std::string_view target(*target_);
  size_t gap_start = 0;
  for (size_t index = 0; index <= inserted_.size(); ++index) {
    const size_t gap_end = index < inserted_.size() ? inserted_[index].offset : target.size();
    const size_t start = std::max(gap_start, from);
    if (start < gap_end && gap_end - start >= placeholder.size()) {
      const size_t found = target.substr(start, gap_end - start).find(placeholder);
      if (found != std::string_view::npos) return start + found;
    }
    if (index < inserted_.size()) gap_start = inserted_[index].offset + inserted_[index].size;
  }
  return std::string::npos;
}

void ParamsToTextConverter::DeliverToPrintf(const Value& value) {
  SeekConversion();
  std::string& target = *target_;
  if (printf_position_ + 1 >= target.size()) {
    AppendExtra(value);
    return;
  }
  const size_t start = printf_position_;
  const size_t next = target.find('%', start + 1);
  const size_t end = next == std::string::npos ? target.size() : next;
  std::string formatted;
  // An error is never formatted into a conversion; it goes to the extras.
  if (value.kind != Kind::kError &&
      FormatSegment(value, target.substr(start, end - start), &formatted)) {
    target.replace(start, end - start, formatted);
    printf_position_ = start + formatted.size();
  } else {
    printf_position_ = end;
    AppendExtra(value);
  }
}

void ParamsToTextConverter::SeekConversion() {
  std::string& target = *target_;
  for (;;) {
    const size_t found =
        printf_position_ < target.size() ? target.find('%', printf_position_) : std::string::npos;
    if (found == std::string::npos) {
      printf_position_ = target.size();
      return;
    }
    printf_position_ = found;
    if (found + 1 >= target.size() || target[found + 1] != '%') return;
    target.erase(found, 1);
    printf_position_ = found + 1;
  }
}

void ParamsToTextConverter::AppendExtra(const Value& value) {
  if (extras_count_ != 0) extras_.append(kExtrasSeparator);
  if (extras_count_ != UINT8_MAX) ++extras_count_;
  std::string storage;
  extras_.append(TextForm(value, &storage));
}

}  // namespace Trace

std::string ErrorToText(const Error& error) {
  if (error.GetCode() == 0) return std::string(kSuccessText);
  std::string filled;
  if (const char* message = error.GetMessage().Get()) {
    filled = message;
    if (!error.GetParams().Empty()) {
      Trace::ParamsToTextConverter converter(&filled);
      error.GetParams()(converter);
    }
  }
  // Built directly rather than through "E:%x1%: %2%:%3% (%4%) ": the same
  // text, without the searches.
  const std::string_view file = error.GetFile().Get() ? error.GetFile().Get() : "";
  const std::string_view function = error.GetFunction().Get() ? error.GetFunction().Get() : "";
  std::string text;
  text.reserve(kHeaderFixedSize + file.size() + function.size() + filled.size());
  text.append("E:");
  AppendHexDigits(&text, error.GetCode(), kUpperDigits);
  text.append(": ").append(file).append(":");
  AppendDecimal(&text, error.GetLine());
  text.append(" (").append(function).append(") ").append(filled);
  return text;
}

}  // namespace Vardent
