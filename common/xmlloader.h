// The configuration kit: the tree, its loading, and the readers of typed settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/locked.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace Vardent::Xml {

// Default of the "config-file" option.
inline const std::string DefaultConfigFile = "config.xml";
// Root element of the configuration file.
inline const std::string RootElementName = "CorvaneConfiguration";
// The element name of every member of a list.
inline const std::string ItemElementName = "Item";

// Settings are element texts read leniently:
// - a number is the decimal number at the front of the text, read as
//   formatted number input reads it ("12ab" is 12, "0x10" is 0); a text
//   without one, the empty text included, is 0 and nothing is reported;
// - a number beyond the type's range is its largest value (the smallest for a
//   negative number of a signed type); a "-" before a number read into an
//   unsigned type negates it modulo 2^width ("-1" is the largest value);
// - floating values may carry a fraction and an exponent;
// - a bool is a number: 0 is false, any other is true ("true" reads as 0);
// - a flag is an element whose presence alone counts (FindChild);
// - a duration is the sum of the unit children Nanoseconds to Hours;
// - a list is the "Item" children of its element.
// Only a checker rejects a value, after it has been stored.

namespace internal {

// The decimal number at the front of a text.
struct DecimalNumber {
  uint64_t magnitude = 0;  // the largest value when `overflow`
  bool negative = false;
  bool overflow = false;  // more than 64 bits of magnitude
};
DecimalNumber ReadDecimal(std::string const& text);

// The number in the range of T; `in_range` tells whether it needed no clamping.
template <class T>
T ClampDecimal(DecimalNumber const& number, bool* in_range) {
  using Limits = std::numeric_limits<T>;
  using Unsigned = std::make_unsigned_t<T>;
  *in_range = false;
  if constexpr (std::is_unsigned_v<T>) {
    if (number.overflow || number.magnitude > Limits::max()) return Limits::max();
    *in_range = !number.negative || number.magnitude == 0;
    const T magnitude = static_cast<T>(number.magnitude);
    return number.negative ? static_cast<T>(T{0} - magnitude) : magnitude;
  } else {
    const uint64_t max_magnitude = static_cast<Unsigned>(Limits::max()) + uint64_t{number.negative};
    if (number.overflow || number.magnitude > max_magnitude) {
      return number.negative ? Limits::min() : Limits::max();
    }
    *in_range = true;
    if (!number.negative) return static_cast<T>(number.magnitude);
    // Negating in the unsigned type keeps the smallest value from overflowing.
    return static_cast<T>(
        static_cast<Unsigned>(Unsigned{0} - static_cast<Unsigned>(number.magnitude)));
  }
}

float ReadFloat(std::string const& text);
double ReadDouble(std::string const& text);
long double ReadLongDouble(std::string const& text);

[[noreturn]] void ThrowCheckFailed(std::string const& name);
[[noreturn]] void ThrowArrayCheckFailed();

template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace internal

// A number (integer types, floating types, bool) from the front of a text.
template <class T>
T ParseValue(std::string const& text) {
  if constexpr (std::is_same_v<T, bool>) {
    return internal::ReadDecimal(text).magnitude != 0;
  } else if constexpr (std::is_integral_v<T>) {
    bool in_range = false;
    return internal::ClampDecimal<T>(internal::ReadDecimal(text), &in_range);
  } else if constexpr (std::is_same_v<T, float>) {
    return internal::ReadFloat(text);
  } else if constexpr (std::is_same_v<T, double>) {
    return internal::ReadDouble(text);
  } else if constexpr (std::is_same_v<T, long double>) {
    return internal::ReadLongDouble(text);
  } else {
    static_assert(internal::kAlwaysFalse<T>, "ParseValue reads numbers only");
  }
}

// A duration written as unit children, added up: "Nanoseconds",
// "Microseconds", "Milliseconds", "Seconds" (64-bit counts), "Minutes" and
// "Hours" (32-bit counts). Of a unit written twice the first counts; other
// children are ignored. Throws 0x9801FF "Invalid duration period ..." when
// the element has no unit child or the sum leaves the signed 64-bit range of
// nanoseconds; `out` is then 0.
void Get(Section const& element, std::chrono::nanoseconds& out);

// How an element's value of type T is read. Other layers specialize it for
// their own value types (the network layer for its end point).
template <class T>
struct ValueReader {
  static T Read(Section const& element) { return ParseValue<T>(element.GetText()); }
};
template <>
struct ValueReader<std::string> {
  static std::string Read(Section const& element) { return element.GetText(); }
};
template <>
struct ValueReader<std::chrono::nanoseconds> {
  static std::chrono::nanoseconds Read(Section const& element) {
    std::chrono::nanoseconds value{0};
    Get(element, value);
    return value;
  }
};

namespace internal {

template <class T>
void Store(Section const& element, T& target) {
  target = ValueReader<T>::Read(element);
}
// Read in place: a duration that is refused leaves 0 behind.
inline void Store(Section const& element, std::chrono::nanoseconds& target) {
  Get(element, target);
}
// Workers read such values while a reload replaces them: they see the old
// value or the new one.
template <class T>
void Store(Section const& element, Locked<T, Spin>& target) {
  target.Set(ValueReader<T>::Read(element));
}

}  // namespace internal

// Reads one element's own text into *target, then runs the checker.
template <class T>
class Loader {
 public:
  // Answers true to accept; may be empty.
  using Checker = std::function<bool(T const&)>;

  explicit Loader(T* target, Checker checker = Checker())
      : checker_(std::move(checker)), target_(target) {}

  // Throws 0x9801FF "The check parameter %1% ended with error." naming the
  // element when the checker rejects the value; the value stays stored.
  void Do(Section const& element) const {
    internal::Store(element, *target_);
    if (checker_ && !checker_(*target_)) internal::ThrowCheckFailed(element.GetName());
  }

 private:
  Checker checker_;
  T* target_;
};

// Reads the required child `name` of a section into *target.
template <class T>
class Parameter {
 public:
  using Checker = typename Loader<T>::Checker;

  Parameter(std::string name, T* target, Checker checker = Checker())
      : name_(std::move(name)), checker_(std::move(checker)), target_(target) {}

  // Throws "No such tag name: %1%." when the child is missing, and the
  // checker's failure as Loader does.
  void Do(Section const& parent) const { Loader<T>(target_, checker_).Do(*parent[name_]); }

 private:
  std::string name_;
  Checker checker_;
  T* target_;
};

// Appends the values of the "Item" children of the required child `name`,
// in document order; children of other names are skipped and an empty list
// element yields no items.
template <class T>
class ArrayParameter {
 public:
  using Checker = std::function<bool(T const&)>;  // per item

  ArrayParameter(std::string name, std::vector<T>* target, Checker checker = Checker(),
                 std::string itemName = ItemElementName)
      : name_(std::move(name)),
        item_name_(std::move(itemName)),
        checker_(std::move(checker)),
        target_(target) {}

  // Throws "No such tag name: %1%." when the list is missing, and 0x9801FF
  // "The check array items ended with error." at the first rejected item;
  // the items before it stay appended.
  void Do(Section const& parent) const {
    parent[name_]->ForEachChild([this](Section const& item) {
      if (item.GetName() != item_name_) return;
      T value = ValueReader<T>::Read(item);
      if (checker_ && !checker_(value)) internal::ThrowArrayCheckFailed();
      target_->push_back(std::move(value));
    });
  }

 private:
  std::string name_;
  std::string item_name_;
  Checker checker_;
  std::vector<T>* target_;
};

// Reads an element into target, the usual way for an optional element found
// with FindChild.
template <class T>
void LoadParameter(T& target, Section const& element,
                   typename Loader<std::type_identity_t<T>>::Checker checker = {}) {
  Loader<T>(&target, std::move(checker)).Do(element);
}

// Checkers. Integers compare as their own (unsigned) type; durations compare
// in nanoseconds, the bound converted from its own unit.

// Accepts a value not less than the minimum.
template <class T>
class MinChecker {
 public:
  explicit MinChecker(T min) : min_(min) {}
  template <class V>
  bool operator()(V const& value) const {
    return !(value < min_);
  }

 private:
  T min_;
};

// Accepts a value not greater than the maximum.
template <class T>
class MaxChecker {
 public:
  explicit MaxChecker(T max) : max_(max) {}
  template <class V>
  bool operator()(V const& value) const {
    return !(max_ < value);
  }

 private:
  T max_;
};

// Accepts a value not less than Min, which is fixed in the type.
template <class T, T Min>
struct CheckMin {
  bool operator()(T const& value) const { return !(value < Min); }
};

// Accepts a non-empty value.
template <class T>
struct CheckNonEmpty;
template <>
struct CheckNonEmpty<std::string> {
  bool operator()(std::string const& value) const { return !value.empty(); }
};

}  // namespace Vardent::Xml
