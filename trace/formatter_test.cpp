// Placeholder filling, printf formatting and the text form of errors.
#include "trace/formatter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/exception.h"
#include "trace/params.h"

namespace Vardent::Trace {
namespace {

// Checks what becomes of each delivered value: it is either written into the text or listed among
// the extras. The table tests pass a format and its params through Fill and compare both results,
// so a value that is lost or placed twice shows up in one of them. Tests of mode changes, of
// emptying the extras and of FinishPrintf drive a converter directly, because they need calls
// between the values. The ErrorToText tests compare whole texts, prefix included.
struct Filled {
  std::string text;
  std::string extras;
};

// Works on its own copy of the format, which the converter edits in place. The params call Parse
// value by value, so this covers the path that rewrites the text after every value, not the
// converter's own Fill.
Filled Fill(std::string format, const Params& params, bool printf_mode = false) {
  ParamsToTextConverter converter(&format);
  // Has to come before the values, since the first one fixes the mode.
  if (printf_mode) converter.SetPrintfMode();
  params(converter);
  // Turns any "%%" still left once the values have run out. Outside printf mode it changes
  // nothing, so it needs no condition.
  converter.FinishPrintf();
  std::string extras = converter.TakeExtraParams();
  // The converter still points to the format here, but it is not used again and its destructor
  // leaves the target alone, so the text can be moved out.
  return {std::move(format), std::move(extras)};
}

// Two tables spell out this error's full text, so a change to its code, place or message has to be
// repeated there.
Error Nested() { return VARDENT_ERROR(0x98003E, "common/signals", 12, "Wait", "Inner %1%.", 5); }

TEST(ParamsToTextConverterTest, TextAndHexFormOfEveryType) {
  // Enums are delivered as their underlying type, and a char counts as a number: Letter::kA gives
  // 65 and 41, not "A".
  enum Tag : int { kTagged = 3 };
  enum class Letter : char { kA = 'A' };
  const struct {
    const char* name;
    Params params;
    const char* text;
    // Integers show their two's complement bits at their own width: -1 is FFFF as a short and
    // FFFFFFFF as an int, so widening before formatting would fail here. The long rows need a
    // 64-bit long. Floating values show their bit pattern, 1.5f being 3FC00000, and strings two
    // digits per byte.
    const char* hex;
  } cases[] = {
      {"bool true", MakeParams(true), "true", "1"},
      {"bool false", MakeParams(false), "false", "0"},
      {"char", MakeParams('A'), "65", "41"},
      {"signed char", MakeParams(static_cast<signed char>(-1)), "-1", "FF"},
      {"unsigned char", MakeParams(static_cast<unsigned char>(255)), "255", "FF"},
      {"short", MakeParams(static_cast<short>(-1)), "-1", "FFFF"},
      {"unsigned short", MakeParams(static_cast<unsigned short>(65535)), "65535", "FFFF"},
      {"int 255", MakeParams(255), "255", "FF"},
      {"int -1", MakeParams(-1), "-1", "FFFFFFFF"},
      {"int 0", MakeParams(0), "0", "0"},
      {"unsigned int", MakeParams(0x980001u), "9961473", "980001"},
      {"long", MakeParams(-1L), "-1", "FFFFFFFFFFFFFFFF"},
      {"unsigned long", MakeParams(ULONG_MAX), "18446744073709551615", "FFFFFFFFFFFFFFFF"},
      {"long long", MakeParams(LLONG_MIN), "-9223372036854775808", "8000000000000000"},
      {"unsigned long long", MakeParams(16ULL), "16", "10"},
      {"enum", MakeParams(kTagged), "3", "3"},
      {"enum of char", MakeParams(Letter::kA), "65", "41"},
      {"float", MakeParams(1.5f), "1.5", "3FC00000"},
      {"double 1", MakeParams(1.0), "1", "3FF0000000000000"},
      {"double 0.1", MakeParams(0.1), "0.1", "3FB999999999999A"},
      {"double large", MakeParams(1234567.0), "1.23457e+06", "4132D68700000000"},
      {"null pointer", MakeParams(static_cast<const void*>(nullptr)), "0", "0"},
      {"pointer", MakeParams(reinterpret_cast<int*>(0xABC0)), "0xabc0", "ABC0"},
      {"string", MakeParams(std::string("AB")), "AB", "4142"},
      {"empty string", MakeParams(std::string()), "", ""},
      {"char pointer", MakeParams("hi"), "hi", "6869"},
      {"null char pointer", MakeParams(static_cast<const char*>(nullptr)), "", ""},
      {"success", MakeParams(Error()), "Success", "Success"},
      {"error", MakeParams(Nested()), "E:98003E: common/signals:12 (Wait) Inner 5.",
       "E:98003E: common/signals:12 (Wait) Inner 5."},
  };
  for (const auto& c : cases) {
    // One value fills both placeholders. The brackets and the bar make empty forms visible: an
    // empty string gives "[|]".
    const Filled filled = Fill("[%1%|%x1%]", c.params);
    EXPECT_EQ(filled.text, std::string("[") + c.text + "|" + c.hex + "]") << c.name;
    EXPECT_EQ(filled.extras, "") << c.name;
  }
}

TEST(ParamsToTextConverterTest, HexOfStringKeepsEveryByte) {
  // The length is passed because the text begins with a zero byte, where a plain C string would
  // end. Bytes keep their leading zeros, unlike the integer 0, which gives a single digit.
  EXPECT_EQ(Fill("%x1%", MakeParams(std::string("\x00\x0F\xFF", 3))).text, "000FFF");
  // The text form keeps the bytes as they are, a zero included.
  EXPECT_EQ(Fill("<%1%>", MakeParams(std::string("a\0b", 3))).text, std::string("<a\0b>", 5));
}

// A value is matched by its position, not by the next free placeholder: with "second %2%" the
// first value becomes an extra and the second is placed. In the twelve-value row just the tenth
// value fits, as 10 and as A; "%11%" lies past the last index and stays plain text, so the
// eleventh value is an extra too.
TEST(ParamsToTextConverterTest, PlaceholdersAndExtras) {
  const struct {
    const char* format;
    Params params;
    const char* text;
    const char* extras;
  } cases[] = {
      {"%1% and %1%", MakeParams(7), "7 and 7", ""},
      {"%x1% is %1%", MakeParams(255), "FF is 255", ""},
      {"no placeholders", MakeParams(1, std::string("a")), "no placeholders", "1, a"},
      {"only %2%", MakeParams(1), "only %2%", "1"},
      {"upper %X1%", MakeParams(1), "upper %X1%", "1"},
      {"second %2%", MakeParams(1, 2), "second 2", "1"},
      {"unfilled %1% %2%", MakeParams(1), "unfilled 1 %2%", ""},
      {"%10% %x10% %11%", MakeParams(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), "10 A %11%",
       "1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12"},
      {"no values %1%", MakeParams(), "no values %1%", ""},
  };
  for (const auto& c : cases) {
    const Filled filled = Fill(c.format, c.params);
    EXPECT_EQ(filled.text, c.text) << c.format;
    EXPECT_EQ(filled.extras, c.extras) << c.format;
  }
}

TEST(ParamsToTextConverterTest, TakeExtraParamsEmptiesAndSeparatorsNeverStop) {
  std::string text = "plain";
  ParamsToTextConverter converter(&text);
  converter.Parse(1);
  converter.Parse(std::string("a"));
  EXPECT_EQ(converter.TakeExtraParams(), "1, a");
  // The first call also resets the separator state, so the next extra starts without a leading ",
  // ".
  EXPECT_EQ(converter.TakeExtraParams(), "");
  // Far more extras than a small counter holds: each still gets its separator.
  constexpr int kMany = 600;
  for (int i = 0; i < kMany; ++i) converter.Parse(true);
  const std::string extras = converter.TakeExtraParams();
  size_t separators = 0;
  for (size_t at = extras.find(", "); at != std::string::npos; at = extras.find(", ", at + 1)) {
    ++separators;
  }
  // The first of the 600 values has no separator, which leaves 599. An 8-bit count that wrapped to
  // zero would drop the one before the 257th and the 513th value and give 597.
  EXPECT_EQ(separators, static_cast<size_t>(kMany - 1));
  EXPECT_EQ(text, "plain");
}

// Text inserted for a value is never searched again.
TEST(ParamsToTextConverterTest, InsertedTextIsNotSearchedAgain) {
  // In "%1%%2%%3%" the first two values leave "%3%3%". Searching that text again would match the
  // inserted "%3" plus the next mark and give "53%"; working from the original positions gives
  // "%35".
  const struct {
    const char* format;
    Params params;
    const char* text;
    const char* extras;
  } cases[] = {
      {"%1% %2%", MakeParams(std::string("/p/%2%"), std::string("b")), "/p/%2% b", ""},
      {"%1%", MakeParams(std::string("%x1%")), "%x1%", ""},
      {"%1% %1%", MakeParams(std::string("%1%%1%")), "%1%%1% %1%%1%", ""},
      // A placeholder made up of inserted and format text does not count.
      {"%1%2%", MakeParams(std::string("%"), std::string("b")), "%2%", "b"},
      // A shared mark goes to the earlier value.
      {"%2%1%", MakeParams(std::string("a"), std::string("b")), "%2a", "b"},
      {"%1%%2%", MakeParams(std::string(), 9), "9", ""},
      {"%1%%2%%3%", MakeParams(std::string("%"), std::string("3"), 5), "%35", ""},
      {"%2%|%1%", MakeParams(std::string("%2%"), 8), "8|%2%", ""},
  };
  for (const auto& c : cases) {
    const Filled filled = Fill(c.format, c.params);
    EXPECT_EQ(filled.text, c.text) << c.format;
    EXPECT_EQ(filled.extras, c.extras) << c.format;
  }
  // A nested error's own text is not rewritten by its parent's later values.
  const Error inner = VARDENT_ERROR(0x980001, "a%2%b", 1, "F%x2%", "in %1%", std::string("%2%"));
  // The inner error carries marks in its file, function and value. Were its text searched again,
  // 77 would replace both "%2%" and its hexadecimal form 4D would replace "%x2%".
  const Error outer = VARDENT_ERROR(0x980002, "o", 2, "G", "%1% %2%", inner, 77);
  EXPECT_EQ(ErrorToText(outer), "E:980002: o:2 (G) E:980001: a%2%b:1 (F%x2%) in %2% 77");
}

TEST(ParamsToTextConverterTest, BraceMode) {
  std::string text = "{0} {x1} {1} %1% {11}";
  ParamsToTextConverter converter(&text);
  converter.SetBraceMode();
  // Counting starts at 0, so 10 goes to "{0}" and 255 to both "{x1}" and "{1}". The twelfth value
  // has index 11, above the last allowed one, so "{11}" stays although a value for it arrives.
  for (int value : {10, 255, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) converter.Parse(value);
  EXPECT_EQ(text, "10 FF 255 %1% {11}");
  EXPECT_EQ(converter.TakeExtraParams(), "2, 3, 4, 5, 6, 7, 8, 9, 10, 11");
}

TEST(ParamsToTextConverterTest, PrintfMode) {
  // The limit itself is still accepted: width 4096 pads the one digit with 4095 spaces.
  const std::string widest = "[" + std::string(4095, ' ') + "7]";
  // A conversion that rejects its value is used up with it: in "%s then %d" the 5 becomes an extra
  // and the 6 goes on to "%d". The "%5%" in "%5%d" counts as such a conversion, so the lone value
  // never reaches "%d", whereas a plain "%%" takes no value. Length modifiers narrow the value:
  // 300 under "%hhd" is 300 - 256 = 44.
  const struct {
    const char* format;
    Params params;
    const char* text;
    const char* extras;
  } cases[] = {
      {"%d items 100%%", MakeParams(3), "3 items 100%", ""},
      {"%s=%5.2f;", MakeParams(std::string("pi"), 3.14159), "pi= 3.14;", ""},
      {"%hhd %hu %lx %llu %c", MakeParams(300, -1, -1L, 5ULL, 'z'), "44 65535 ffffffffffffffff 5 z",
       ""},
      {"%d %d", MakeParams(true, static_cast<signed char>(-2)), "1 -2", ""},
      {"%g %Lg", MakeParams(1.5f, 0.25), "1.5 0.25", ""},
      {"%p", MakeParams(reinterpret_cast<void*>(0x10)), "0x10", ""},
      // The last character of a measured text is kept.
      {"[%s]", MakeParams(std::string("abcdef")), "[abcdef]", ""},
      {"%%%d%%", MakeParams(4), "%4%", ""},
      {"%5%d", MakeParams(1), "%5%d", "1"},
      {"only one %d", MakeParams(1, 2), "only one 1", "2"},
      {"trailing %", MakeParams(1), "trailing %", "1"},
      {"unfilled %d %s", MakeParams(1), "unfilled 1 %s", ""},
      // A conversion that does not suit its value is left as it is.
      {"%s then %d", MakeParams(5, 6), "%s then 6", "5"},
      {"%d", MakeParams(std::string("x")), "%d", "x"},
      {"%f", MakeParams(1), "%f", "1"},
      {"%n%d", MakeParams(1, 2), "%n2", "1"},
      {"%*d", MakeParams(1), "%*d", "1"},
      {"%1$d", MakeParams(1), "%1$d", "1"},
      {"%ls", MakeParams(std::string("w")), "%ls", "w"},
      {"%d: %s", MakeParams(Nested(), std::string("x")), "%d: x",
       "E:98003E: common/signals:12 (Wait) Inner 5."},
      // A width or precision past the limit is never handed to printf.
      {"[%5000d]", MakeParams(7), "[%5000d]", "7"},
      {"[%.5000f]", MakeParams(1.0), "[%.5000f]", "1"},
      {"[%99999999999999999999d]", MakeParams(7), "[%99999999999999999999d]", "7"},
      {"[%4096d]", MakeParams(7), widest.c_str(), ""},
  };
  for (const auto& c : cases) {
    const Filled filled = Fill(c.format, c.params, /*printf_mode=*/true);
    EXPECT_EQ(filled.text, c.text) << c.format;
    EXPECT_EQ(filled.extras, c.extras) << c.format;
  }
}

// Text already placed by one syntax is never read by another.
TEST(ParamsToTextConverterTest, ModeSwitchAfterTheFirstValueIsIgnored) {
  // Holds one placeholder of each syntax, so whichever mode is in force shows in the result.
  std::string text = "%1% {0} %d";
  ParamsToTextConverter converter(&text);
  // Fixes the mode and puts something that looks like a conversion into the text, which printf
  // mode would come upon first.
  converter.Parse(std::string("%5000d"));
  converter.SetPrintfMode();
  converter.SetBraceMode();
  // Still in placeholder mode, this second value looks for "%2%", finds none and becomes an extra;
  // brace or printf mode would have tried "{0}" or a conversion.
  converter.Parse(2);
  converter.FinishPrintf();
  EXPECT_EQ(text, "%5000d {0} %d");
  EXPECT_EQ(converter.TakeExtraParams(), "2");
}

TEST(ParamsToTextConverterTest, FinishPrintfOnlyInPrintfMode) {
  std::string text = "100%% %1%";
  ParamsToTextConverter converter(&text);
  // Called before any value as well as after one, to show that it is the mode that counts and not
  // whether values have arrived.
  converter.FinishPrintf();
  EXPECT_EQ(text, "100%% %1%");
  converter.Parse(1);
  converter.FinishPrintf();
  EXPECT_EQ(text, "100%% 1");
}

TEST(ErrorToTextTest, Forms) {
  EXPECT_EQ(ErrorToText(Error()), "Success");
  EXPECT_EQ(ErrorToText(Success()), "Success");
  // Code 0 is success whatever else the value holds.
  EXPECT_EQ(ErrorToText(Error(0, 1, Text("f"), Text("g"), Text("m"))), "Success");
  // The prefix ends in a space that stays even when the message is empty.
  EXPECT_EQ(ErrorToText(Error(0x980019, 8, Text("common/app"), Text("Run"), Text())),
            "E:980019: common/app:8 (Run) ");
  // With no values delivered, the placeholder remains in the text as written.
  EXPECT_EQ(ErrorToText(Error(0x98001C, 9, Text("xml/parser"), Text("Parse"), Text("Bad %1%."))),
            "E:98001C: xml/parser:9 (Parse) Bad %1%.");
  // Values past the tenth have no placeholder; the error's text leaves them out.
  const Error many = VARDENT_ERROR(0x980001, "common/file", 3, "Read", "%1%-%10%", 1, 2, 3, 4, 5, 6,
                                   7, 8, 9, 10, 11);
  EXPECT_EQ(ErrorToText(many), "E:980001: common/file:3 (Read) 1-10");
  // An empty file or function text renders as nothing.
  Error moved = many;
  const Error taken = std::move(moved);
  // Moving takes the file, function and message but leaves the code and the line, so the emptied
  // error still renders as a failure and not as "Success".
  EXPECT_EQ(ErrorToText(moved), "E:980001: :3 () ");
  EXPECT_EQ(ErrorToText(taken), ErrorToText(many));
}

TEST(ErrorToTextTest, NestedCauseOfFailedSystemCall) {
  try {
    // Set directly before the throw, so that no other call can replace it.
    errno = 4;
    VARDENT_THROW_API_FAIL(0x980041, "common/condition", 75, "Wait");
  } catch (const Error& error) {
    // The cause is nested as an error of its own, with the errno value as its code and the
    // throwing helper as its place; the 450 here has to match the line that helper reports. The
    // system's wording comes from strerror because it differs between C libraries and locales.
    EXPECT_EQ(ErrorToText(error),
              std::string("E:980041: common/condition:75 (Wait) System call failed with error: "
                          "E:4: common/exception:450 (ThrowApiFail) ") +
                  std::strerror(4) + ".");
    return;
  }
  // Reached just when nothing was thrown, since the handler returns. Without it, a macro that
  // stopped throwing would let the test pass unchecked.
  FAIL() << "nothing thrown";
}

}  // namespace
}  // namespace Vardent::Trace
