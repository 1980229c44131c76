// Lenient number reading, the duration reader and the checkers' errors.
#include "common/xmlloader.h"

#include <cctype>
#include <cstdlib>

#include "common/exception.h"

namespace Vardent::Xml {

namespace {

constexpr unsigned kCheckErrorCode = 0x9801FF;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The position of the first byte that is not a blank.
size_t SkipBlanks(std::string const& text) {
  size_t position = 0;
  while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
    ++position;
  }
  return position;
}

// The longest decimal floating number at the front of the text: sign,
// digits, fraction, exponent. Empty when there is none; never hexadecimal,
// infinity or NaN, which strto* would otherwise accept.
std::string FloatingPrefix(std::string const& text) {
  size_t position = SkipBlanks(text);
  const size_t begin = position;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
  size_t digits = 0;
  for (; position < text.size() && IsDigit(text[position]); ++position) ++digits;
  if (position < text.size() && text[position] == '.') {
    ++position;
    for (; position < text.size() && IsDigit(text[position]); ++position) ++digits;
  }
  if (digits == 0) return std::string();
  size_t end = position;
  if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
    ++position;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
    if (position < text.size() && IsDigit(text[position])) {
      while (position < text.size() && IsDigit(text[position])) ++position;
      end = position;
    }
  }
  return text.substr(begin, end - begin);
}

// Beyond the range reads as the largest (or, negative, the smallest) value.
template <class T>
T ClampFloating(T value) {
  if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  if (value < std::numeric_limits<T>::lowest()) return std::numeric_limits<T>::lowest();
  return value;
}

struct DurationUnit {
  char const* name;
  int64_t factor;  // nanoseconds per unit
  bool narrow;     // a 32-bit count
};

constexpr DurationUnit kDurationUnits[] = {
    {"Nanoseconds", 1, false},          {"Microseconds", 1'000, false},
    {"Milliseconds", 1'000'000, false}, {"Seconds", 1'000'000'000, false},
    {"Minutes", 60'000'000'000, true},  {"Hours", 3'600'000'000'000, true},
};

// The unit's count in nanoseconds, or false when it does not fit.
bool UnitNanoseconds(DurationUnit const& unit, std::string const& text, int64_t* nanoseconds) {
  const internal::DecimalNumber number = internal::ReadDecimal(text);
  bool in_range = false;
  int64_t count = 0;
  if (unit.narrow) {
    count = internal::ClampDecimal<int32_t>(number, &in_range);
  } else {
    count = internal::ClampDecimal<int64_t>(number, &in_range);
  }
  return in_range && !__builtin_mul_overflow(count, unit.factor, nanoseconds);
}

}  // namespace

namespace internal {

DecimalNumber ReadDecimal(std::string const& text) {
  DecimalNumber number;
  size_t position = SkipBlanks(text);
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    number.negative = text[position] == '-';
    ++position;
  }
  constexpr uint64_t kBase = 10;
  for (; position < text.size() && IsDigit(text[position]); ++position) {
    const uint64_t digit = static_cast<uint64_t>(text[position] - '0');
    if (number.overflow) continue;
    if (__builtin_mul_overflow(number.magnitude, kBase, &number.magnitude) ||
        __builtin_add_overflow(number.magnitude, digit, &number.magnitude)) {
      number.overflow = true;
      number.magnitude = std::numeric_limits<uint64_t>::max();
    }
  }
  if (number.magnitude == 0 && !number.overflow) number.negative = false;
  return number;
}

float ReadFloat(std::string const& text) {
  const std::string prefix = FloatingPrefix(text);
  return prefix.empty() ? 0.0f : ClampFloating(std::strtof(prefix.c_str(), nullptr));
}

double ReadDouble(std::string const& text) {
  const std::string prefix = FloatingPrefix(text);
  return prefix.empty() ? 0.0 : ClampFloating(std::strtod(prefix.c_str(), nullptr));
}

long double ReadLongDouble(std::string const& text) {
  const std::string prefix = FloatingPrefix(text);
  return prefix.empty() ? 0.0L : ClampFloating(std::strtold(prefix.c_str(), nullptr));
}

void ThrowCheckFailed(std::string const& name) {
  VARDENT_THROW(kCheckErrorCode, "common/xmlloader", 544, "Do",
                "The check parameter %1% ended with error.", name);
}

void ThrowArrayCheckFailed() {
  VARDENT_THROW(kCheckErrorCode, "common/xmlloader", 555, "Do",
                "The check array items ended with error.");
}

}  // namespace internal

void Get(Section const& element, std::chrono::nanoseconds& out) {
  out = std::chrono::nanoseconds(0);
  int64_t total = 0;
  bool found = false;
  bool fits = true;
  for (DurationUnit const& unit : kDurationUnits) {
    const auto child = element.FindChild(unit.name);
    if (!child) continue;
    found = true;
    int64_t nanoseconds = 0;
    // A wrapped sum would be a random period: refuse it like a missing one.
    fits = fits && UnitNanoseconds(unit, child->GetText(), &nanoseconds) &&
           !__builtin_add_overflow(total, nanoseconds, &total);
  }
  if (!found || !fits) {
    VARDENT_THROW(kCheckErrorCode, "common/xmlloader", 521, "Get",
                  "Invalid duration period '%1%' specified in section %2%. Use "
                  "Seconds/Milliseconds/... tags.",
                  element.GetText(), element.GetName());
  }
  out = std::chrono::nanoseconds(total);
}

}  // namespace Vardent::Xml
