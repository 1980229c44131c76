// Placeholder filling, printf formatting and the text form of errors.
#include "trace/formatter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/exception.h"

namespace Vardent {

namespace {

// Turns logged values into text by filling a format in one of three syntaxes: %1% marks, {0} marks
// or printf conversions. Each Parse overload packs its argument into a Value and hands it to
// Deliver, which sends it to the placeholder path or the printf path according to the mode. The
// placeholder path keeps the format intact, stores rendered forms aside and assembles the result
// in one pass, while the printf path edits its text in place from left to right. A value that
// finds no place is collected in the extras. The mode has to be chosen before the first value
// arrives. ErrorToText runs a converter over an error's message and puts the code, file, line and
// function in front.
constexpr std::string_view kSuccessText = "Success";
constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";
constexpr std::string_view kExtrasSeparator = ", ";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
using Trace::ParamsToTextConverter;

// Significant digits of a floating value's text form.
constexpr int kFloatingPrecision = 6;
// Room for any 64-bit number in decimal or hexadecimal.
constexpr size_t kNumberBufferSize = 24;
// An error's text head without its file and function: "E:", the code, ": ",
// ":", the line, " (" and ") ".
constexpr size_t kHeaderFixedSize = 2 + 8 + 2 + 1 + 10 + 2 + 2;
constexpr char kHexMark = 'x';

// The buffer holds the longest case, a sign or 20 digits, so the result's error code needs no
// check. to_chars adds no terminator, hence the explicit length.
void AppendDecimal(auto* out, auto number) {
  char buffer[kNumberBufferSize];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
  out->append(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

// Most significant digit first, leading zeros removed; zero gives "0".
void AppendHexDigits(auto* out, uint64_t pattern, const char* digits) {
  char buffer[kNumberBufferSize];
  char* end = buffer + sizeof(buffer);
  char* begin = end;
  // Fills the buffer from its end, lowest digit first: 0x2F stores 'F', then '2' before it.
  // Testing the pattern after the first digit is what gives zero its "0".
  do {
    *--begin = digits[pattern & 0xF];
    pattern >>= 4;
  } while (pattern != 0);
  out->append(std::string_view(begin, static_cast<size_t>(end - begin)));
}

// As printf's "%g" writes it, whatever the locale.
void AppendFloating(auto* out, double value) {
  // Six significant digits with a sign, point and exponent stay well below this size; 1234567.0
  // becomes "1.23457e+06".
  char buffer[kNumberBufferSize + kFloatingPrecision];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                    std::chars_format::general, kFloatingPrecision);
  out->append(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

}  // namespace

namespace Trace {

// One argument in a form that both output paths can read. Strings, errors and pointers are held by
// address only, so a Value must not outlive the Parse call that built it.
struct ParamsToTextConverter::Value {
  enum class Kind { kBool, kSigned, kUnsigned, kFloating, kPointer, kString, kError };

  Kind kind;
  // The bit pattern at the type's own width: integers, floating values, pointers.
  uint64_t pattern = 0;
  // Decimal output of signed values reads this, sign-extended; unsigned values print from the
  // pattern, because one above INT64_MAX would turn negative here.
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
  // Converting to the unsigned type of the same width first stops sign extension: a signed char of
  // -1 gives FF in hexadecimal, an int of -1 gives FFFFFFFF.
  value.pattern = static_cast<std::make_unsigned_t<T>>(number);
  value.number = static_cast<int64_t>(number);
  return value;
}

// Writes the form used by plain placeholders and by the extras. An error is rendered through
// ErrorToText, which runs a converter of its own, so errors nested in parameters recurse.
void AppendTextForm(const Value& value, auto* out) {
  switch (value.kind) {
    case Kind::kBool:
      out->append(value.number != 0 ? kTrueText : kFalseText);
      break;
    case Kind::kSigned:
      AppendDecimal(out, value.number);
      break;
    case Kind::kUnsigned:
      AppendDecimal(out, value.pattern);
      break;
    case Kind::kFloating:
      AppendFloating(out, value.floating);
      break;
    case Kind::kPointer:
      // A null pointer is a bare "0", without the "0x" prefix that other addresses get.
      if (value.pointer == nullptr) {
        out->push_back('0');
        break;
      }
      out->append(std::string_view("0x"));
      AppendHexDigits(out, value.pattern, kLowerDigits);
      break;
    case Kind::kString:
      out->append(std::string_view(*value.string));
      break;
    case Kind::kError:
      out->append(std::string_view(ErrorToText(*value.error)));
      break;
  }
}

// Writes the form used by 'x' placeholders. Numbers, bools, floating values and pointers show
// their bit pattern, with no prefix even for pointers; an error has no hexadecimal form and reads
// as in plain text.
void AppendHexForm(const Value& value, auto* out) {
  switch (value.kind) {
    case Kind::kString:
      for (const char c : *value.string) {
        // Without the unsigned cast a byte above 0x7F could be negative and index before the digit
        // table. Each byte keeps both digits, so "A\n" becomes "410A".
        const auto byte = static_cast<unsigned char>(c);
        out->push_back(kUpperDigits[byte >> 4]);
        out->push_back(kUpperDigits[byte & 0xF]);
      }
      break;
    case Kind::kError:
      out->append(std::string_view(ErrorToText(*value.error)));
      break;
    default:
      AppendHexDigits(out, value.pattern, kUpperDigits);
      break;
  }
}

// The first `mark` in [from, end), or end; eight bytes a step, since most
// of a format is plain text.
const char* FindMark(const char* from, const char* end, char mark) {
  constexpr size_t kWord = sizeof(uint64_t);
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  // Repeats the mark in all eight bytes, so that the XOR below turns exactly the matching bytes
  // into zero.
  const uint64_t pattern = kOnes * static_cast<unsigned char>(mark);
  for (; static_cast<size_t>(end - from) >= kWord; from += kWord) {
    uint64_t word;
    // memcpy reads the word at any alignment, which dereferencing a cast pointer would not allow.
    std::memcpy(&word, from, kWord);
    const uint64_t differs = word ^ pattern;
    // The lowest set high bit marks the first byte equal to `mark`.
    const uint64_t equal = (differs - kOnes) & ~differs & kHighs;
    // Subtraction borrows can set false bits only above a true match, so the lowest one is
    // reliable. It is also the first in memory because the byte order is little-endian: a match in
    // byte 3 sets bit 31, and 31 / 8 is 3.
    if (equal != 0) return from + std::countr_zero(equal) / CHAR_BIT;
  }
  while (from != end && *from != mark) ++from;
  return from;
}

// The size counts both marks and the 'x', so "%x10%" has size 5.
struct Placeholder {
  size_t size = 0;  // 0: none
  uint8_t index = 0;
  bool hex = false;
};

// The placeholder that begins at `at` (on its opening mark), if one does:
// an optional 'x', a number from 0 to 10 without leading zeros and the
// closing mark.
Placeholder PlaceholderAt(std::string_view text, size_t at, char close) {
  size_t next = at + 1;
  const bool hex = next < text.size() && text[next] == kHexMark;
  if (hex) ++next;
  const size_t digits = next;
  // Stopping after two digits bounds the number; in "%100%" the third digit then stands where the
  // closing mark is expected, and the text is no placeholder.
  constexpr size_t kMaxDigits = 2;
  unsigned number = 0;
  while (next < text.size() && next - digits < kMaxDigits && text[next] >= '0' &&
         text[next] <= '9') {
    number = number * 10 + static_cast<unsigned>(text[next] - '0');
    ++next;
  }
  const size_t count = next - digits;
  // "%0%" passes but "%01%" does not, so each index has a single spelling.
  if (count == 0 || (count > 1 && text[digits] == '0') ||
      number > ParamsToTextConverter::kLastPlaceholderIndex || next >= text.size() ||
      text[next] != close) {
    return Placeholder{};
  }
  return Placeholder{next + 1 - at, static_cast<uint8_t>(number), hex};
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
  // Reading past the end yields a zero character, which matches no flag, length or conversion, so
  // a cut-off conversion falls through to the default case.
  auto next = [&]() { return at < segment.size() ? segment[at] : '\0'; };
  while (next() != '\0' && std::string_view("-+ #0'I").find(next()) != std::string_view::npos) ++at;
  // Width, then precision; either one past the limit would make printf
  // build a text of that size.
  const auto read_number = [&]() {
    size_t number = 0;
    while (next() >= '0' && next() <= '9') {
      // Once past the limit the number stops growing while its digits are still consumed, so a
      // very long run of digits cannot overflow and wrap back to a small width.
      if (number <= ParamsToTextConverter::kMaxPrintfWidth)
        number = number * 10 + static_cast<size_t>(next() - '0');
      ++at;
    }
    return number;
  };
  if (read_number() > ParamsToTextConverter::kMaxPrintfWidth) return std::nullopt;
  if (next() == '.') {
    ++at;
    if (read_number() > ParamsToTextConverter::kMaxPrintfWidth) return std::nullopt;
  }
  // Catches "%*d" and "%.*f", which would read an additional int, and "%1$d", whose number was
  // just taken for a width.
  if (next() == '*' || next() == '$' || next() == '.') return std::nullopt;
  std::string_view length;
  const size_t length_start = at;
  while (next() != '\0' && std::string_view("hlqLjzZt").find(next()) != std::string_view::npos)
    ++at;
  length = segment.substr(length_start, at - length_start);
  // All these lengths are later passed as one long long, which relies on long, size_t, ptrdiff_t
  // and intmax_t being 64 bits wide.
  const bool wide = length == "l" || length == "ll" || length == "q" || length == "j" ||
                    length == "z" || length == "Z" || length == "t";
  // Types below int are promoted in a variadic call, so "h" and "hh" read an int and printf
  // narrows it itself.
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

// Formats twice, first to measure and then to write. The format must hold at most the one
// conversion that matches `arg`; callers get this from ConversionArgument and from cutting the
// segment before the next '%'. On failure `out` may hold leftovers.
template <class Arg>
bool Printf(const std::string& format, Arg arg, std::string* out) {
  const int size = std::snprintf(nullptr, 0, format.c_str(), arg);
  if (size < 0) return false;
  // Room for the terminator too, so the last character is never cut.
  out->resize(static_cast<size_t>(size) + 1);
  const int written = std::snprintf(out->data(), out->size(), format.c_str(), arg);
  if (written < 0 || written > size) return false;
  // Drops the terminator that snprintf wrote, which would otherwise count as a character of the
  // string.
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
  // An unsigned value passes through int64_t unchanged in its bits, and the casts below bring it
  // back, so a single variable serves all integer conversions.
  const int64_t number =
      value.kind == Kind::kUnsigned ? static_cast<int64_t>(value.pattern) : value.number;
  // The cast follows the conversion, not the value: 4294967297 given to "%d" prints 1, and -1
  // given to "%u" prints 4294967295. A mismatch of kinds, such as an integer for "%s", returns
  // false before printf is called.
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

// The format is a view of the target's own buffer until WriteTarget first moves it away, so the
// target must stay alive and unchanged by others in between.
ParamsToTextConverter::ParamsToTextConverter(std::string* target)
    : target_(target), format_(*target) {}

// Nothing is written back; the result is fetched with AppendTo. Only a view is kept, so the
// caller's text must outlive the converter's use of it.
ParamsToTextConverter::ParamsToTextConverter(std::string_view format)
    : target_(nullptr), format_(format) {}

// Delivers a whole parameter set with one rewrite of the target at the end, instead of one per
// value. Empty parameters leave the text as it is.
void ParamsToTextConverter::Fill(const Params& params) {
  if (params.Empty()) return;
  filling_ = true;
  params(*this);
  filling_ = false;
  // The scan happens only on the placeholder path. In printf mode the target already holds the
  // result, and WriteTarget would clear it before reading it.
  if (scanned_ && target_ != nullptr) WriteTarget();
}

// Kept apart from the integers because bool has no unsigned counterpart for IntegerValue; its text
// is a word while its hexadecimal form is 1 or 0.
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
  // Takes the bits before widening, so 1.0f shows as 3F800000 rather than as the double's
  // 3FF0000000000000.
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

// Ignored after the first value: the values already placed were placed by
// the other syntax, and their text must not be read as format.
void ParamsToTextConverter::SetPrintfMode() {
  // The second test keeps a repeated call from copying the format over text that FinishPrintf has
  // already edited.
  if (any_value_ || mode_ == kPrintfMode) return;
  mode_ = kPrintfMode;
  // Printf mode edits its text in place: a converter that only reads edits
  // a copy.
  if (target_ == nullptr) original_.assign(format_);
}

std::string& ParamsToTextConverter::PrintfText() {
  return target_ != nullptr ? *target_ : original_;
}

void ParamsToTextConverter::SetBraceMode() {
  if (any_value_) return;
  mode_ = kBraceMode;
  // Braces count from {0}, percent marks from %1%.
  next_index_ = 0;
}

// Call after the last value: it collapses the remaining "%%" pairs and leaves unfilled conversions
// as text, so "%d 100%%" without values ends as "%d 100%". The position finishes at or past the
// end, so a second call changes nothing.
void ParamsToTextConverter::FinishPrintf() {
  if (mode_ != kPrintfMode) return;
  while (printf_position_ < PrintfText().size()) {
    SeekConversion();
    ++printf_position_;
  }
}

std::string ParamsToTextConverter::TakeExtraParams() {
  // Resetting the count along with the text lets the next extra start without a separator.
  extras_count_ = 0;
  return std::exchange(extras_, std::string());
}

void ParamsToTextConverter::Deliver(const Value& value) {
  // From here on the mode setters are ignored, since the value is about to be placed by the
  // current syntax.
  any_value_ = true;
  if (mode_ == kPrintfMode) {
    DeliverToPrintf(value);
  } else {
    DeliverToPlaceholders(value);
  }
}

void ParamsToTextConverter::DeliverToPlaceholders(const Value& value) {
  // The index stops one past the last placeholder, so later values keep going to the extras and
  // the counter cannot wrap around to a used index.
  if (next_index_ > kLastPlaceholderIndex) {
    AppendExtra(value);
    return;
  }
  // Scanning waits for the first value because the marks to look for depend on the mode, which may
  // still change before then.
  if (!scanned_) FindPlaceholders();
  const uint8_t index = next_index_++;
  // Without shared marks a value simply takes all its placeholders.
  const bool text_placed = shared_marks_ ? Claim(index, false) : (text_present_ >> index & 1) != 0;
  // Text is claimed before hexadecimal, so in "%1%x1%" the plain placeholder takes the shared mark
  // and the other stays as text.
  const bool hex_placed = shared_marks_ ? Claim(index, true) : (hex_present_ >> index & 1) != 0;
  // A value without a placeholder still uses up its index: with "%2%" alone, the first value goes
  // to the extras and the second one is placed.
  if (!text_placed && !hex_placed) {
    AppendExtra(value);
    return;
  }
  if (text_placed) {
    // Each form is rendered once per index, however often the placeholder occurs, and is kept as
    // an offset because the buffer may move as it grows. For "%1% is %x1%" and 255 it holds
    // "255FF", with forms at 0 and 3.
    const size_t start = forms_.size();
    AppendTextForm(value, &forms_);
    text_forms_[index] =
        Form{static_cast<uint32_t>(start), static_cast<uint32_t>(forms_.size() - start)};
  }
  if (hex_placed) {
    const size_t start = forms_.size();
    AppendHexForm(value, &forms_);
    hex_forms_[index] =
        Form{static_cast<uint32_t>(start), static_cast<uint32_t>(forms_.size() - start)};
  }
  if (!filling_ && target_ != nullptr) WriteTarget();
}

void ParamsToTextConverter::FindPlaceholders() {
  scanned_ = true;
  const char open = mode_ == kBraceMode ? '{' : '%';
  const char close = mode_ == kBraceMode ? '}' : '%';
  const std::string_view format = format_;
  const char* const begin = format.data();
  const char* const end = begin + format.size();
  // Advances by one character even after a hit, so a closing '%' is tried as an opening one too.
  // "%1%2%" yields placeholders at 0 and 2, and since 0 + 3 > 2 the marks are shared.
  for (const char* mark = begin; (mark = FindMark(mark, end, open)) != end; ++mark) {
    const size_t at = static_cast<size_t>(mark - begin);
    const Placeholder found = PlaceholderAt(format, at, close);
    if (found.size == 0) continue;
    if (!occurrences_.empty()) {
      const Occurrence& last = occurrences_[occurrences_.size() - 1];
      shared_marks_ = shared_marks_ || last.offset + last.size > at;
    }
    (found.hex ? hex_present_ : text_present_) |= static_cast<uint16_t>(1u << found.index);
    occurrences_.push_back(Occurrence{static_cast<uint32_t>(at), static_cast<uint8_t>(found.size),
                                      found.index, found.hex, false});
  }
}

// Gives the value every matching placeholder that does not overlap one already claimed, so earlier
// values win. In "%1%2%" the first value takes offset 0, the second finds its opening mark gone
// and becomes an extra, and the text ends in "2%".
bool ParamsToTextConverter::Claim(uint8_t index, bool hex) {
  // Two placeholders can share only a closing and an opening mark, so only
  // neighbours in offset order can overlap.
  const auto overlaps = [](const Occurrence& first, const Occurrence& second) {
    return first.claimed && first.offset + first.size > second.offset;
  };
  bool placed = false;
  for (size_t i = 0; i < occurrences_.size(); ++i) {
    Occurrence& occurrence = occurrences_[i];
    if (occurrence.index != index || occurrence.hex != hex) continue;
    // This also settles overlaps within one index: in "%1%1%" the first occurrence, claimed a step
    // earlier in this loop, blocks the second.
    if (i > 0 && overlaps(occurrences_[i - 1], occurrence)) continue;
    if (i + 1 < occurrences_.size() && occurrences_[i + 1].claimed &&
        occurrence.offset + occurrence.size > occurrences_[i + 1].offset) {
      continue;
    }
    occurrence.claimed = true;
    placed = true;
  }
  return placed;
}

bool ParamsToTextConverter::Filled(const Occurrence& occurrence) const {
  if (shared_marks_) return occurrence.claimed;
  // In percent mode %0% counts as unfilled and stays in the text as written.
  const uint8_t first = mode_ == kBraceMode ? 0 : 1;
  return occurrence.index >= first && occurrence.index < next_index_;
}

// Must agree exactly with what AppendFilled writes, which relies on it for the buffer size. For
// "%1%!" and "ab" it gives 4 - 3 + 2 = 3.
size_t ParamsToTextConverter::FilledSize() const {
  if (mode_ == kPrintfMode) return target_ != nullptr ? target_->size() : original_.size();
  size_t size = format_.size();
  for (const Occurrence& occurrence : occurrences_) {
    if (!Filled(occurrence)) continue;
    const Form& form = (occurrence.hex ? hex_forms_ : text_forms_)[occurrence.index];
    size = size - occurrence.size + form.size;
  }
  return size;
}

// Keeps what `out` already holds and adds the result after it. In placeholder mode `out` must not
// own the buffer that the format views, because resizing it could invalidate that view.
void ParamsToTextConverter::AppendFilled(std::string* out) const {
  if (mode_ == kPrintfMode) {
    out->append(target_ != nullptr ? *target_ : original_);
    return;
  }
  // Sized once and written through a cursor: one pass, no growth checks.
  const size_t start = out->size();
  out->resize(start + FilledSize());
  char* cursor = out->data() + start;
  const auto put = [&cursor](const char* from, size_t size) {
    // An empty piece may come with a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (size == 0) return;
    std::memcpy(cursor, from, size);
    cursor += size;
  };
  // Marks how much of the format is already written or replaced. For "a%1%b" and "XY" the loop
  // puts "a" and "XY" and sets this to 4, and the last put adds "b".
  size_t copied = 0;
  for (const Occurrence& occurrence : occurrences_) {
    if (!Filled(occurrence)) continue;
    const Form& form = (occurrence.hex ? hex_forms_ : text_forms_)[occurrence.index];
    put(format_.data() + copied, occurrence.offset - copied);
    put(forms_.data() + form.offset, form.size);
    copied = occurrence.offset + occurrence.size;
  }
  put(format_.data() + copied, format_.size() - copied);
}

void ParamsToTextConverter::AppendTo(std::string* out) const { AppendFilled(out); }

// Rebuilds the target from the untouched format every time, so a value whose own text contains
// "%2%" is never searched for placeholders.
void ParamsToTextConverter::WriteTarget() {
  if (format_.data() == target_->data()) {
    // The first write: the target's buffer keeps the format from now on.
    original_ = std::move(*target_);
    // The view must be renewed even though the characters are the same: moving a short string
    // copies it into another object's internal buffer. Offsets found by the scan stay valid.
    format_ = original_;
  }
  target_->clear();
  AppendFilled(target_);
}

void ParamsToTextConverter::DeliverToPrintf(const Value& value) {
  SeekConversion();
  std::string& target = PrintfText();
  // True when no conversion is left, and also for a lone '%' at the very end.
  if (printf_position_ + 1 >= target.size()) {
    AppendExtra(value);
    return;
  }
  const size_t start = printf_position_;
  // Ending the segment before the next '%' ensures that printf sees one conversion only. For "%d
  // of %d" and 3, the segment "%d of " becomes "3 of ".
  const size_t next = target.find('%', start + 1);
  const size_t end = next == std::string::npos ? target.size() : next;
  std::string formatted;
  // An error is never formatted into a conversion; it goes to the extras.
  if (value.kind != Kind::kError &&
      FormatSegment(value, target.substr(start, end - start), &formatted)) {
    target.replace(start, end - start, formatted);
    // Continues after the inserted text, so a '%' inside a value is not taken for a conversion.
    printf_position_ = start + formatted.size();
  } else {
    // A conversion that does not suit its value is used up and remains as text, and the next value
    // tries the one after it.
    printf_position_ = end;
    AppendExtra(value);
  }
}

// Leaves the position on the '%' of the next conversion, or at the end of the text if there is
// none, collapsing each "%%" it passes.
void ParamsToTextConverter::SeekConversion() {
  std::string& target = PrintfText();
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
    // Steps over the '%' that was kept, which would otherwise be read as the start of a
    // conversion: "5%% %d" becomes "5% %d" and the search resumes at 2.
    printf_position_ = found + 1;
  }
}

void ParamsToTextConverter::AppendExtra(const Value& value) {
  // Tests the count and not the text, because a first extra may be an empty string and the second
  // still needs its separator.
  if (extras_count_ != 0) extras_.append(kExtrasSeparator);
  // Holds at the maximum instead of wrapping to 0, which would drop a separator.
  if (extras_count_ != UINT8_MAX) ++extras_count_;
  AppendTextForm(value, &extras_);
}

}  // namespace Trace

// Code 0 gives "Success" alone, without location or message. Otherwise the result reads like
// "E:980028: a.cpp:12 (Run) text". Parameters that have no placeholder in the message are not part
// of it.
std::string ErrorToText(const Error& error) {
  if (error.GetCode() == 0) return std::string(kSuccessText);
  const char* const message = error.GetMessage().Get();
  const std::string_view format = message != nullptr ? message : "";
  // The read-only form is used, so the error's message stays unchanged and its filled size is
  // known before the text is allocated.
  Trace::ParamsToTextConverter converter(format);
  if (message != nullptr) converter.Fill(error.GetParams());
  // Built directly rather than through "E:%x1%: %2%:%3% (%4%) ": the same
  // text, without the searches.
  const std::string_view file = error.GetFile().Get() ? error.GetFile().Get() : "";
  const std::string_view function = error.GetFunction().Get() ? error.GetFunction().Get() : "";
  std::string text;
  text.reserve(kHeaderFixedSize + file.size() + function.size() + converter.FilledSize());
  text.append("E:");
  AppendHexDigits(&text, error.GetCode(), kUpperDigits);
  text.append(": ").append(file).append(":");
  AppendDecimal(&text, error.GetLine());
  text.append(" (").append(function).append(") ");
  converter.AppendTo(&text);
  return text;
}

}  // namespace Vardent
