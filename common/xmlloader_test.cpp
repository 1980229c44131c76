// Reading typed settings from configuration elements.
#include "common/xmlloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "trace/formatter.h"

namespace Vardent::Xml {
namespace {

using std::chrono::nanoseconds;

// A reader runs one configuration item on the root <R> and shows what it
// stored, followed by the rendered error when it threw.
using Reader = std::function<std::string(Section const&)>;

// The fallback prints with a default stream, so floating values keep six significant digits: the
// clamped 1e999 appears as 1.79769e+308 in the expected texts. The plain overloads below win over
// this template for an exact match.
template <class T>
std::string Show(T const& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// Without this overload a bool would go through the stream and print as 1 or 0.
std::string Show(bool value) { return value ? "true" : "false"; }
std::string Show(nanoseconds value) { return std::to_string(value.count()) + "ns"; }
// Get takes the value out of the lock, then the nanoseconds overload formats it, so locked and
// plain durations read alike in the expected texts.
std::string Show(Locked<nanoseconds, Spin> const& value) { return Show(value.Get()); }
// More specialised than the generic template, so a vector picks this one. It must stay below the
// overloads its items use: for built-in item types, argument-dependent lookup would not find ones
// declared later.
template <class T>
std::string Show(std::vector<T> const& values) {
  std::string out = "[";
  // The separator goes before every item but the first: 1 and 2 give "[1,2]", and an empty vector
  // gives "[]".
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + Show(values[i]);
  return out + "]";
}

// Runs `load`, which fills `value`, and shows the outcome.
template <class T>
std::string Outcome(T const& value, std::function<void()> const& load) {
  // `value` refers to the same object that `load` writes through its own capture, so it must be
  // shown after `load` has run or thrown, not before.
  try {
    load();
    return Show(value);
  } catch (Error const& error) {
    // The value is shown on failure too, which is how the cases pin down what a throwing reader
    // leaves behind, such as "4 / E:9801FF..." for a rejected 4. Exceptions other than Error pass
    // on to the test.
    return Show(value) + " / " + ErrorToText(error);
  }
}

template <class T>
Reader Required(std::string name, typename Loader<T>::Checker checker = {}) {
  // Name and checker are captured by copy because the Reader is stored in the case table and runs
  // after this function has returned.
  return [=](Section const& root) {
    // Value-initialised, so a missing child shows a defined 0: Parameter looks the child up before
    // it stores anything, and that lookup throws.
    T value{};
    return Outcome(value, [&] { Parameter<T>(name, &value, checker).Do(root); });
  };
}

// An optional setting keeps its default when absent.
template <class T>
Reader Optional(std::string name, T initial) {
  return [=](Section const& root) {
    // A fresh copy for each run. The default survives only when the child is absent; a duration of
    // 7ns whose element is present but refused ends as 0ns, since the reader zeroes its target
    // first.
    T value = initial;
    return Outcome(value, [&] {
      if (auto element = root.FindChild(name)) LoadParameter(value, *element);
    });
  };
}

template <class T>
Reader Array(std::string name, typename ArrayParameter<T>::Checker checker = {}) {
  // The checker runs on each item before it is appended, so 3, 0, 4 with a minimum of 1 shows
  // "[3]" and then the error: the 0 is never stored and the 4 is never reached.
  return [=](Section const& root) {
    std::vector<T> values;
    return Outcome(values, [&] { ArrayParameter<T>(name, &values, checker).Do(root); });
  };
}

Reader Flag(std::string name) {
  // The element's text is not read, so <F>0</F> is still "on".
  return [=](Section const& root) { return root.FindChild(name) ? "on" : "off"; };
}

Reader LockedDuration(std::string name) {
  return [=](Section const& root) {
    Locked<nanoseconds, Spin> value;
    // The Locked target selects the Store overload that reads into a temporary and then calls Set.
    // A refused duration therefore throws before Set and would leave the locked value as it was,
    // unlike a plain nanoseconds target. The lookup sits inside the lambda so that a missing child
    // is reported by Outcome.
    return Outcome(value, [&] { LoadParameter(value, *root[name]); });
  };
}

std::shared_ptr<Section> Document(std::string const& content) {
  std::string text = "<R>" + content + "</R>";
  // std::string counts these two zero bytes in its size, so the buffer built below covers them as
  // well.
  text.append(2, '\0');
  return LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "R");
}

// The expected text is the whole result of the reader: the stored value, then " / " and the
// rendered error if it threw.
struct Case {
  char const* content;  // inside the root element <R>
  Reader reader;
  std::string expected;
};

// The numbers 544, 555 and 521 in the expected errors are literals handed to VARDENT_THROW, so
// moving code in xmlloader.cpp does not change them, but editing those literals breaks these
// cases. As these are char arrays, a case must start its concatenation with a std::string.
constexpr char kCheckFailed[] = "E:9801FF: common/xmlloader:544 (Do) The check parameter ";
constexpr char kNoTag[] = "E:98001B: common/xmlloader:37 (operator[]) No such tag name: ";
// Ends at the opening quote because the element's own text follows: "5'" for <D>5</D>, and just
// "'" when D holds only unit children.
constexpr char kBadDuration[] = "E:9801FF: common/xmlloader:521 (Get) Invalid duration period '";

// The number reader stops at a blank, yet " 1 000 " is expected as 1000 and "a b" as "ab": element
// text arrives with its blanks already removed, except inside CDATA, where "a b" stays whole.
TEST(XmlLoaderTest, ReadsValues) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  // The duration limits are exact: 9223372036 s plus 854775807 ns is the largest signed 64-bit
  // count, and one nanosecond more fails in the addition. 10000000000 s fails earlier, when
  // multiplied by 10^9, and -3000000000 minutes earlier still, as it does not fit the 32-bit
  // count.
  const Case cases[] = {
      // Lenient numbers: the leading decimal number counts.
      {"<N>12ab</N>", Required<unsigned>("N"), "12"},
      {"<N>12 apples</N>", Required<unsigned>("N"), "12"},
      {"<N> 1 000 </N>", Required<unsigned>("N"), "1000"},
      {"<N>0x10</N>", Required<unsigned>("N"), "0"},
      {"<N>ab</N>", Required<unsigned>("N"), "0"},
      {"<N/>", Required<unsigned>("N"), "0"},
      {"<N>-</N>", Required<int>("N"), "0"},
      {"<N>+7</N>", Required<int>("N"), "7"},
      {"<N>-1</N>", Required<unsigned long>("N"), "18446744073709551615"},
      {"<N>-1</N>", Required<unsigned>("N"), "4294967295"},
      {"<N>4294967296</N>", Required<unsigned>("N"), "4294967295"},
      {"<N>99999999999999999999</N>", Required<unsigned long>("N"), "18446744073709551615"},
      {"<N>-99999999999999999999</N>", Required<unsigned long>("N"), "18446744073709551615"},
      {"<N>3000000000</N>", Required<int>("N"), "2147483647"},
      {"<N>-3000000000</N>", Required<int>("N"), "-2147483648"},
      {"<N>-9223372036854775808</N>", Required<long>("N"), "-9223372036854775808"},
      {"<N>1.5e3x</N>", Required<double>("N"), "1500"},
      {"<N>-.25</N>", Required<double>("N"), "-0.25"},
      {"<N>2e</N>", Required<double>("N"), "2"},
      {"<N>inf</N>", Required<double>("N"), "0"},
      {"<N>1e999</N>", Required<double>("N"), "1.79769e+308"},
      {"<N>-1e999</N>", Required<double>("N"), "-1.79769e+308"},
      {"<B>0</B>", Required<bool>("B"), "false"},
      {"<B>2</B>", Required<bool>("B"), "true"},
      {"<B>-1</B>", Required<bool>("B"), "true"},
      {"<B>true</B>", Required<bool>("B"), "false"},
      {"<S>a b</S>", Required<std::string>("S"), "ab"},
      {"<S><![CDATA[a b]]></S>", Required<std::string>("S"), "a b"},
      // Flags count by presence alone.
      {"<F>0</F>", Flag("F"), "on"},
      {"<G/>", Flag("F"), "off"},
      // Required and optional settings; the first of duplicates counts.
      {"", Required<unsigned>("N"), std::string("0 / ") + kNoTag + "N."},
      {"", Optional<unsigned>("N", 42), "42"},
      {"<N>7</N>", Optional<unsigned>("N", 42), "7"},
      {"<N>1</N><N>2</N>", Required<unsigned>("N"), "1"},
      {"<N>1</N><N>2</N>", Optional<unsigned>("N", 42), "1"},
      // Lists.
      {"<L><Item>1</Item><Other>9</Other><Item>2</Item></L>", Array<unsigned>("L"), "[1,2]"},
      {"<L/>", Array<unsigned>("L"), "[]"},
      {"<L><Item>1</Item></L><L><Item>2</Item></L>", Array<unsigned>("L"), "[1]"},
      {"", Array<unsigned>("L"), std::string("[] / ") + kNoTag + "L."},
      {"<L><Item>3</Item><Item>0</Item><Item>4</Item></L>",
       Array<unsigned>("L", CheckMin<unsigned, 1u>()),
       "[3] / E:9801FF: common/xmlloader:555 (Do) The check array items ended with error."},
      // Durations: unit children added up, first of a unit counts.
      {"<D><Minutes>2</Minutes><Seconds>30</Seconds></D>", Required<nanoseconds>("D"),
       "150000000000ns"},
      {"<D><Seconds>1</Seconds><Milliseconds>500</Milliseconds><X>7</X></D>",
       Required<nanoseconds>("D"), "1500000000ns"},
      {"<D><Seconds>1</Seconds><Seconds>5</Seconds></D>", Required<nanoseconds>("D"),
       "1000000000ns"},
      {"<D><Nanoseconds>1</Nanoseconds><Microseconds>1</Microseconds><Hours>1</Hours></D>",
       Required<nanoseconds>("D"), "3600000001001ns"},
      {"<D><Hours>-1</Hours></D>", Required<nanoseconds>("D"), "-3600000000000ns"},
      {"<D><Seconds>abc</Seconds></D>", Required<nanoseconds>("D"), "0ns"},
      {"<D>5</D>", Required<nanoseconds>("D"),
       std::string("0ns / ") + kBadDuration +
           "5' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Seconds>9223372036</Seconds><Nanoseconds>854775807</Nanoseconds></D>",
       Required<nanoseconds>("D"), "9223372036854775807ns"},
      // Overflowing durations are refused, never wrapped.
      {"<D><Seconds>9223372036</Seconds><Nanoseconds>854775808</Nanoseconds></D>",
       Required<nanoseconds>("D"),
       std::string("0ns / ") + kBadDuration +
           "' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Seconds>10000000000</Seconds></D>", Required<nanoseconds>("D"),
       std::string("0ns / ") + kBadDuration +
           "' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Nanoseconds>99999999999999999999</Nanoseconds></D>", Required<nanoseconds>("D"),
       std::string("0ns / ") + kBadDuration +
           "' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Minutes>-3000000000</Minutes></D>", Required<nanoseconds>("D"),
       std::string("0ns / ") + kBadDuration +
           "' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Milliseconds>5</Milliseconds></D>", LockedDuration("D"), "5000000ns"},
      // A refused duration leaves 0, not the earlier value; an absent one the default.
      {"<D>5</D>", Optional<nanoseconds>("D", nanoseconds(7)),
       std::string("0ns / ") + kBadDuration +
           "5' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"<D><Hours>3000000</Hours></D>", Optional<nanoseconds>("D", nanoseconds(7)),
       std::string("0ns / ") + kBadDuration +
           "' specified in section D. Use Seconds/Milliseconds/... tags."},
      {"", Optional<nanoseconds>("D", nanoseconds(7)), "7ns"},
      // Checkers reject after storing: the rejected value stays.
      {"<N>0</N>", Required<unsigned>("N", CheckMin<unsigned, 1u>()),
       std::string("0 / ") + kCheckFailed + "N ended with error."},
      {"<N>1</N>", Required<unsigned>("N", CheckMin<unsigned, 1u>()), "1"},
      {"<N>4</N>", Required<unsigned long>("N", MinChecker<unsigned long>(5)),
       std::string("4 / ") + kCheckFailed + "N ended with error."},
      {"<N>-1</N>", Required<unsigned>("N", MinChecker<unsigned>(5)), "4294967295"},
      {"<S/>", Required<std::string>("S", CheckNonEmpty<std::string>()),
       std::string(" / ") + kCheckFailed + "S ended with error."},
      {"<D><Milliseconds>99</Milliseconds></D>",
       Required<nanoseconds>("D", MinChecker<milliseconds>(milliseconds(100))),
       std::string("99000000ns / ") + kCheckFailed + "D ended with error."},
      {"<D><Microseconds>100000</Microseconds></D>",
       Required<nanoseconds>("D", MinChecker<milliseconds>(milliseconds(100))), "100000000ns"},
      {"<D><Minutes>30</Minutes></D>", Required<nanoseconds>("D", MaxChecker<minutes>(minutes(30))),
       "1800000000000ns"},
      {"<D><Minutes>30</Minutes><Nanoseconds>1</Nanoseconds></D>",
       Required<nanoseconds>("D", MaxChecker<minutes>(minutes(30))),
       std::string("1800000000001ns / ") + kCheckFailed + "D ended with error."},
      {"<D><Hours>-1</Hours></D>", Required<nanoseconds>("D", MinChecker<hours>(hours(1))),
       std::string("-3600000000000ns / ") + kCheckFailed + "D ended with error."},
  };
  for (Case const& c : cases) {
    // The temporary tree lives until the reader has returned its string. A mismatch prints the
    // content to identify the row, and the loop goes on to the remaining rows.
    EXPECT_EQ(c.reader(*Document(c.content)), c.expected) << c.content;
  }
}

TEST(XmlLoaderTest, ParseValueOfSmallTypes) {
  // Magnitude 1 is negated modulo 2^16: 0 - 1 gives 65535.
  EXPECT_EQ(ParseValue<unsigned short>("-1"), 65535);
  // A negative short may have a magnitude of up to 32767 + 1; 40000 exceeds that and clamps to the
  // minimum.
  EXPECT_EQ(ParseValue<short>("-40000"), -32768);
  // Clamped, not wrapped: a plain cast of 300 would give 44.
  EXPECT_EQ(ParseValue<unsigned char>("300"), 255);
  // Magnitude 128 is just allowed for a negative number. It is negated as an unsigned char, 256 -
  // 128 = 128, which converts to -128.
  EXPECT_EQ(ParseValue<signed char>("-128"), -128);
  // The magnitude 2^64 - 1 still fits in 64 bits, so it is negated modulo 2^64 to 1. A longer
  // number such as -99999999999999999999 overflows and reads as the largest value despite its
  // sign.
  EXPECT_EQ(ParseValue<unsigned long>("-18446744073709551615"), 1u);
  EXPECT_FLOAT_EQ(ParseValue<float>("2.5"), 2.5f);
}

}  // namespace
}  // namespace Vardent::Xml
