// Configuration values: numbers of every width, flags, durations and lists,
// each against the reading rules worked out here independently.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/exception.h"
#include "common/xmlloader.h"
#include "fuzz/fuzz_check.h"
#include "xml/section.h"

namespace {

using Vardent::Fuzz::Check;
namespace Xml = Vardent::Xml;
using Wide = __int128;

// The decimal number at the front of a text: blanks, a sign, digits. The
// magnitude saturates just past 2^64, which every reader treats as beyond.
struct Number {
  // Stays 0 when no digit follows the blanks and sign, so "", "-" and "abc" all read as zero.
  Wide magnitude = 0;
  bool negative = false;
};
// Lies above the maximum of uint64_t and beyond the magnitude of the int64_t minimum, so a
// saturated number is clamped in every width.
constexpr Wide kBeyond = (Wide{1} << 64) + 1;

Number FrontNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  Number number;
  // Takes a single sign and steps past it. In "+-5" the digit loop then meets the "-" at once, and
  // the number is 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number.negative = text[at++] == '-';
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Saturating after each digit keeps the product near ten times 2^64, far inside 128 bits,
    // however long the digit run is.
    number.magnitude = number.magnitude * 10 + (text[at] - '0');
    if (number.magnitude > kBeyond) number.magnitude = kBeyond;
  }
  return number;
}

// The number in T: clamped to the range, an unsigned negative modulo 2^width.
template <class T>
T Expected(const Number& number, bool* in_range) {
  using Limits = std::numeric_limits<T>;
  const Wide max = static_cast<Wide>(Limits::max());
  *in_range = false;
  if constexpr (std::is_unsigned_v<T>) {
    // The magnitude is tested before the sign is applied. For uint8_t, "-300" therefore gives 255,
    // while "-3" passes here and wraps to 253. Both count as out of range, but "-0" does not.
    if (number.magnitude > max) return Limits::max();
    *in_range = !number.negative || number.magnitude == 0;
    const Wide value = number.negative ? -number.magnitude : number.magnitude;
    return static_cast<T>(static_cast<unsigned __int128>(value));
  } else {
    const Wide min = static_cast<Wide>(Limits::min());
    // Wide holds the negated magnitude without overflow, so the limits can be compared directly:
    // "-129" as int8_t becomes -128 and is out of range.
    const Wide value = number.negative ? -number.magnitude : number.magnitude;
    if (value > max) return Limits::max();
    if (value < min) return Limits::min();
    *in_range = true;
    return static_cast<T>(value);
  }
}

template <class T>
void CheckInteger(const std::string& text, const Number& number) {
  // Filled in but not compared, because ParseValue returns just the clamped value.
  bool in_range = false;
  Check(Xml::ParseValue<T>(text) == Expected<T>(number, &in_range),
        "an integer is the front number, clamped");
}

void CheckNumbers(const std::string& text) {
  const Number number = FrontNumber(text);
  CheckInteger<int8_t>(text, number);
  CheckInteger<uint8_t>(text, number);
  CheckInteger<int16_t>(text, number);
  CheckInteger<uint16_t>(text, number);
  CheckInteger<int32_t>(text, number);
  CheckInteger<uint32_t>(text, number);
  CheckInteger<int64_t>(text, number);
  CheckInteger<uint64_t>(text, number);
  // Only the front digits count: "-1" is true, while "true" and "0.5" are false.
  Check(Xml::ParseValue<bool>(text) == (number.magnitude != 0), "a bool is a non-zero number");
  const double floating = Xml::ParseValue<double>(text);
  // Holds for every input, so even a text such as "1e999" must not come back as infinity.
  Check(std::isfinite(floating), "a floating value is finite");
  // A letter cannot extend a number, so it changes nothing.
  Check(Xml::ParseValue<double>(text + "x") == floating ||
            (std::isnan(floating) && std::isnan(Xml::ParseValue<double>(text + "x"))),
        "a floating value is read from the front only");
}

std::shared_ptr<Xml::Section> Element(const std::string& name,
                                      const std::shared_ptr<Xml::Section>& parent,
                                      const std::string& text = std::string()) {
  // The new element is given its parent and is also added to the parent's children. A null parent
  // makes a root.
  auto element = std::make_shared<Xml::Section>(name, parent);
  element->AppendText(text);
  if (parent) parent->AddChild(element);
  return element;
}

// The factor is in nanoseconds. A narrow unit reads its count as 32 bits, the others as 64.
struct Unit {
  const char* name;
  int64_t factor;
  bool narrow;
};
// The position is both a Child's kind and the order in which CheckDuration sums, which matters
// because the running sum is checked after each unit.
constexpr Unit kUnits[] = {
    {"Nanoseconds", 1, false},          {"Microseconds", 1'000, false},
    {"Milliseconds", 1'000'000, false}, {"Seconds", 1'000'000'000, false},
    {"Minutes", 60'000'000'000, true},  {"Hours", 3'600'000'000'000, true},
};
constexpr size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);

// Lines of the input: the first byte picks a child's name (a unit, an
// "Item" or another name), the rest is its text.
struct Child {
  size_t kind;
  std::string text;
};
// With six units, kinds 0 to 5 are units, 6 is the list item and 7 the other name, eight in all.
constexpr size_t kItemKind = kUnitCount;
constexpr size_t kKinds = kUnitCount + 2;

std::string KindName(size_t kind) {
  if (kind < kUnitCount) return kUnits[kind].name;
  return kind == kItemKind ? Xml::ItemElementName : std::string("Other");
}

void CheckDuration(const std::vector<Child>& children) {
  auto duration = Element("Period", nullptr);
  // Repeated units and children that are no units go in as well, so the reader has to pass over
  // them.
  for (const Child& child : children) Element(KindName(child.kind), duration, child.text);

  // The first child of each unit counts; its count must fit its width, and
  // the running sum in nanoseconds the signed 64-bit range.
  bool found = false;
  // Once false it stays false, even if a later unit brings the sum back. The largest nanosecond
  // count plus 1 microsecond minus 1 millisecond would fit in the end, but is refused because the
  // sum after the microseconds does not.
  bool fits = true;
  Wide total = 0;
  for (size_t unit = 0; unit < kUnitCount; ++unit) {
    for (const Child& child : children) {
      if (child.kind != unit) continue;
      // A unit counts as found even when its text has no digits, so an empty "Seconds" alone is an
      // accepted duration of 0.
      found = true;
      bool in_range = false;
      const Number number = FrontNumber(child.text);
      const Wide count = kUnits[unit].narrow ? Wide{Expected<int32_t>(number, &in_range)}
                                             : Wide{Expected<int64_t>(number, &in_range)};
      // A count can fit its width and still fail here: 200000000 minutes make 1.2e19 nanoseconds,
      // beyond the signed 64-bit range. The product is Wide, so it cannot overflow itself.
      const Wide nanoseconds = count * kUnits[unit].factor;
      fits = fits && in_range && nanoseconds >= std::numeric_limits<int64_t>::min() &&
             nanoseconds <= std::numeric_limits<int64_t>::max();
      total += nanoseconds;
      fits = fits && total >= std::numeric_limits<int64_t>::min() &&
             total <= std::numeric_limits<int64_t>::max();
      break;
    }
  }
  // Starts at -1 so that a refusal which leaves the target untouched shows up: Get must set it to
  // 0.
  std::chrono::nanoseconds read{-1};
  bool accepted = true;
  try {
    Xml::Get(*duration, read);
  } catch (const Vardent::Error& error) {
    Check(error.GetCode() == 0x9801FF, "a refused duration fails as a check");
    accepted = false;
  }
  Check(accepted == (found && fits), "a duration is refused exactly when missing or too long");
  Check(read.count() == (accepted ? static_cast<int64_t>(total) : 0),
        "a duration is the sum of its units, 0 when refused");
}

void CheckListAndFlags(const std::vector<Child>& children) {
  auto parent = Element("Section", nullptr);
  auto list = Element("List", parent);
  std::vector<int32_t> expected;
  for (const Child& child : children) {
    Element(KindName(child.kind), list, child.text);
    bool in_range = false;
    if (child.kind == kItemKind)
      expected.push_back(Expected<int32_t>(FrontNumber(child.text), &in_range));
  }
  std::vector<int32_t> read;
  // Do receives the parent and looks up "List" in it. Items are clamped rather than refused, so
  // "999999999999" is expected as 2147483647.
  Xml::ArrayParameter<int32_t>("List", &read).Do(*parent);
  Check(read == expected, "a list is its Item children's values in order");

  for (size_t kind = 0; kind < kKinds; ++kind) {
    const std::shared_ptr<Xml::Section> flag = list->FindChild(KindName(kind));
    // Points into children, which must not change while it is in use.
    const Child* first = nullptr;
    for (const Child& child : children) {
      if (child.kind == kind) {
        first = &child;
        break;
      }
    }
    Check((flag != nullptr) == (first != nullptr), "a flag is present exactly when written");
    if (first != nullptr) Check(flag->GetText() == first->text, "the first of a name counts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The whole input is one number text here, line breaks included: "\n12" reads as 12, since a
  // line break is a blank.
  CheckNumbers(input);

  std::vector<Child> children;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    // An empty line has no first byte to pick a kind, so it makes no child.
    if (!line.empty()) {
      // The cast keeps the remainder from going negative for bytes above 127. In the line "35",
      // '3' is 51 and 51 % 8 is 3, so it becomes a "Seconds" child with the text "5".
      children.push_back(Child{static_cast<unsigned char>(line[0]) % kKinds, line.substr(1)});
    }
    start = end + 1;
  }
  CheckDuration(children);
  CheckListAndFlags(children);
  return 0;
}
