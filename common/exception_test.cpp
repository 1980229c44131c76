// Error values: ownership of texts, copies and moves, codes, system-call causes.
#include "common/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vardent {
namespace {

using Trace::Text;

// Keeps the values a supplier delivers: errors as they are, the rest by kind.
class Recorder final : public Trace::Parser {
 public:
  // Each overload writes its own kind name, so the list shows which overload a supplier picked and
  // not just which value came: the char literal 'c' in the values test below arrives as signed
  // char.
  void Parse(bool) override { kinds.push_back("bool"); }
  void Parse(signed char) override { kinds.push_back("signed char"); }
  void Parse(unsigned char) override { kinds.push_back("unsigned char"); }
  void Parse(short) override { kinds.push_back("short"); }
  void Parse(unsigned short) override { kinds.push_back("unsigned short"); }
  void Parse(int value) override {
    kinds.push_back("int");
    ints.push_back(value);
  }
  void Parse(unsigned int) override { kinds.push_back("unsigned int"); }
  void Parse(long) override { kinds.push_back("long"); }
  void Parse(unsigned long) override { kinds.push_back("unsigned long"); }
  void Parse(long long) override { kinds.push_back("long long"); }
  void Parse(unsigned long long) override { kinds.push_back("unsigned long long"); }
  void Parse(float) override { kinds.push_back("float"); }
  void Parse(double) override { kinds.push_back("double"); }
  void Parse(const void*) override { kinds.push_back("pointer"); }
  // The error is stored as a copy, so a test can still read a nested error after the supplier has
  // returned.
  void Parse(const Error& value) override {
    kinds.push_back("Error");
    errors.push_back(value);
  }
  void Parse(const std::string& value) override {
    kinds.push_back("string");
    strings.push_back(value);
  }
  // These two calls deliver no value, so they add nothing to kinds and its length stays equal to
  // the number of values.
  void SetPrintfMode() override {}
  void SetBraceMode() override {}

  // One entry per delivered value, in delivery order. The other lists hold only their own kind, so
  // their indexes differ from this one: the nested error of the values test is entry 12 here but
  // entry 0 of errors. Reusing a recorder appends to what it already holds.
  std::vector<std::string> kinds;
  std::vector<int> ints;
  std::vector<Error> errors;
  std::vector<std::string> strings;
};

// A Text made from a plain character pointer keeps its own copy of the characters. The tests use
// this where a text must have a buffer to release, in contrast to one that refers to a StaticText.
Text Owned(const char* text) { return Text(text); }

TEST(TextTest, EmptyOwnedAndLiteral) {
  EXPECT_EQ(Text().Get(), nullptr);
  EXPECT_EQ(Text(static_cast<const char*>(nullptr)).Get(), nullptr);

  const char source[] = "owned";
  Text owned(source);
  // The addresses are compared because equal characters alone would not prove that a copy was
  // made.
  EXPECT_NE(owned.Get(), source);
  EXPECT_STREQ(owned.Get(), "owned");
  // Setting a tag on an owned text has no effect: the 9 is not kept and the tag still reads 0.
  owned.SetTag(9);
  EXPECT_EQ(owned.GetTag(), 0u);

  Trace::StaticText literal("literal");
  Text first(literal);
  const Text second(first);
  EXPECT_EQ(first.Get(), literal.text);
  EXPECT_EQ(second.Get(), literal.text);
  // The tag belongs to the StaticText, and the texts made from it refer to it rather than copy it.
  // The 42 set through first therefore shows in literal and in second, and the StaticText must
  // outlive them both.
  first.SetTag(42);
  EXPECT_EQ(literal.tag, 42u);
  EXPECT_EQ(second.GetTag(), 42u);
}

// Run under ASan: a leak or a double free fails the test.
TEST(TextTest, CopyMoveAndAssignOwnership) {
  Trace::StaticText literal("literal");
  Text owned = Owned("one");

  Text copy(owned);
  EXPECT_NE(copy.Get(), owned.Get());
  EXPECT_STREQ(copy.Get(), "one");

  Text moved(std::move(copy));
  // The move hands over the buffer and leaves null behind, so exactly one of the two holders
  // releases it.
  EXPECT_EQ(copy.Get(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.GetTag(), 0u);
  EXPECT_STREQ(moved.Get(), "one");

  moved = Owned("two");  // releases "one"
  EXPECT_STREQ(moved.Get(), "two");
  moved = owned;  // releases "two", copies
  EXPECT_STREQ(moved.Get(), "one");
  EXPECT_NE(moved.Get(), owned.Get());
  moved = Text(literal);  // an owned text replaced by a literal
  EXPECT_EQ(moved.Get(), literal.text);
  moved = owned;  // a literal replaced by an owned copy; the literal is not freed
  EXPECT_STREQ(moved.Get(), "one");
  EXPECT_STREQ(literal.text, "literal");

  // Assigning a text to itself must keep the very same buffer, since releasing the old text before
  // copying would read freed memory. The *& form keeps compilers from warning about a plain
  // self-assignment.
  const char* before = owned.Get();
  owned = *&owned;
  EXPECT_EQ(owned.Get(), before);
  owned = std::move(*&owned);
  EXPECT_EQ(owned.Get(), before);
  EXPECT_STREQ(owned.Get(), "one");

  copy = std::move(owned);  // a moved-from holder takes a new value
  EXPECT_STREQ(copy.Get(), "one");
  EXPECT_EQ(owned.Get(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(ErrorTest, DefaultIsSuccess) {
  const Error error;
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_EQ(error.GetLine(), 0u);
  EXPECT_EQ(error.GetFile().Get(), nullptr);
  EXPECT_EQ(error.GetFunction().Get(), nullptr);
  EXPECT_EQ(error.GetMessage().Get(), nullptr);
  EXPECT_TRUE(error.GetParams().Empty());
  EXPECT_EQ(Success().GetCode(), 0u);
  EXPECT_TRUE(Success().GetParams().Empty());
  // An error without values has a supplier, of zero values.
  const Error plain(1, 2, Owned("f"), Owned("g"), Owned("m"));
  EXPECT_FALSE(plain.GetParams().Empty());
  Recorder recorder;
  // Calling a supplier returns how many values it delivered to the parser, here 0.
  EXPECT_EQ(plain.GetParams()(recorder), 0u);
}

TEST(ErrorTest, ValuesAreCopiedInOrderAndNeverLimited) {
  std::string path = "/a";
  // Thirteen values, from path to the nested PosixError, go with a message that has only two
  // placeholders: the message does not limit what the supplier delivers.
  const Error error = VARDENT_ERROR(0x980001, "common/file", 10, "Open", "%1% %2%", path, 3, 4L,
                                    5ULL, 'c', static_cast<unsigned char>(6), 7.0f, 8.0, &path,
                                    "text", true, static_cast<short>(12), PosixError(4, 1, {}, {}));
  // Changed after the error was built. The recorder still gets "/a", so the supplier holds its own
  // string, while &path is delivered as a bare pointer.
  path = "changed";
  Recorder recorder;
  EXPECT_EQ(error.GetParams()(recorder), 13u);
  EXPECT_EQ(recorder.kinds,
            (std::vector<std::string>{"string", "int", "long", "unsigned long long", "signed char",
                                      "unsigned char", "float", "double", "pointer", "string",
                                      "bool", "short", "Error"}));
  EXPECT_EQ(recorder.strings, (std::vector<std::string>{"/a", "text"}));
  EXPECT_EQ(recorder.errors.at(0).GetCode(), 4u);
  // A copy of the supplier delivers the same values.
  Recorder again;
  const Error copy = error;
  EXPECT_EQ(copy.GetParams()(again), 13u);
  EXPECT_EQ(again.kinds, recorder.kinds);
}

TEST(ErrorTest, CopyOfOwnedMessageIsIndependent) {
  // Held on the heap so that reset() can end its life before the copy is read. A copy that shared
  // its buffers would then read freed memory.
  auto original = std::make_unique<PosixError>(EINTR, 5, Owned("file"), Owned("Function"));
  // strerror may reuse its buffer on a later call, so the expected text is kept in a string.
  const std::string text = std::strerror(EINTR);
  EXPECT_STREQ(original->GetMessage().Get(), text.c_str());
  const Error copy = *original;
  EXPECT_NE(copy.GetMessage().Get(), original->GetMessage().Get());
  original.reset();
  EXPECT_STREQ(copy.GetMessage().Get(), text.c_str());
  EXPECT_STREQ(copy.GetFile().Get(), "file");
  EXPECT_STREQ(copy.GetFunction().Get(), "Function");
  Recorder recorder;
  // The system's text is the message itself, so a PosixError has no values to deliver.
  EXPECT_EQ(copy.GetParams()(recorder), 0u);
}

TEST(ErrorTest, MoveLeavesCodeAndLineOnly) {
  Error source = VARDENT_ERROR(0x980013, "common/dir", 30, "Rename", "%1%", 1);
  // The three texts and the supplier move over, but code and line are merely copied. The source
  // still reads 0x980013 and 30 afterwards, so an error that was moved from does not turn into a
  // success.
  const Error target = std::move(source);
  EXPECT_EQ(source.GetCode(), 0x980013u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.GetLine(), 30u);
  EXPECT_EQ(source.GetFile().Get(), nullptr);
  EXPECT_EQ(source.GetFunction().Get(), nullptr);
  EXPECT_EQ(source.GetMessage().Get(), nullptr);
  EXPECT_TRUE(source.GetParams().Empty());
  EXPECT_STREQ(target.GetFile().Get(), "common/dir");
  Recorder recorder;
  EXPECT_EQ(target.GetParams()(recorder), 1u);

  // A moved-from error can be assigned to again.
  source = target;
  EXPECT_STREQ(source.GetMessage().Get(), "%1%");
}

// Run under ASan: the texts the target held before must be released.
TEST(ErrorTest, AssignmentOverOwnedTexts) {
  const Error source = VARDENT_ERROR(0x980040, "common/mutex", 20, "Lock", "Lock %1%.",
                                     PosixError(EINVAL, 1, Owned("a"), Owned("b")));
  // The target starts with a different code and line and with three owned texts, so a member that
  // the assignment skips shows up in the checks and a buffer it forgets shows up as a leak.
  Error target(EPERM, 2, Owned("x"), Owned("y"), Owned("z"));
  target = source;
  EXPECT_EQ(target.GetCode(), source.GetCode());
  EXPECT_EQ(target.GetLine(), source.GetLine());
  EXPECT_EQ(target.GetFile().Get(), source.GetFile().Get());  // a shared literal
  EXPECT_STREQ(target.GetMessage().Get(), "Lock %1%.");
  Recorder recorder;
  EXPECT_EQ(target.GetParams()(recorder), 1u);
  EXPECT_EQ(recorder.errors.at(0).GetCode(), static_cast<uint32_t>(EINVAL));

  Error owned(EPERM, 2, Owned("x"), Owned("y"), Owned("z"));
  // The PosixError is stored as a plain Error, and its code and texts survive the conversion. They
  // must also outlive the temporary, which is gone after this statement.
  owned = PosixError(EIO, 3, Owned("p"), Owned("q"));
  EXPECT_EQ(owned.GetCode(), static_cast<uint32_t>(EIO));
  EXPECT_STREQ(owned.GetFile().Get(), "p");

  owned = *&owned;
  EXPECT_STREQ(owned.GetFile().Get(), "p");
  // Moving an error onto itself must leave it whole. A move that simply emptied its source would
  // leave null texts for the checks that follow.
  owned = std::move(*&owned);
  EXPECT_STREQ(owned.GetFunction().Get(), "q");
  EXPECT_STREQ(owned.GetMessage().Get(), std::strerror(EIO));
}

TEST(ErrorTest, ThrowApiFailNamesSiteAndCause) {
  try {
    // Set directly before the macro, with no call in between that could overwrite errno. The value
    // comes back as the code of the cause.
    errno = 4;
    VARDENT_THROW_API_FAIL(0x980001, "common/some_site", 77, "Site");
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_EQ(error.GetLine(), 77u);
    EXPECT_STREQ(error.GetFile().Get(), "common/some_site");
    EXPECT_STREQ(error.GetFunction().Get(), "Site");
    EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
    Recorder recorder;
    // An assertion that ends the test is needed here, because at(0) would throw on an empty list.
    ASSERT_EQ(error.GetParams()(recorder), 1u);
    const Error& cause = recorder.errors.at(0);
    EXPECT_EQ(cause.GetCode(), 4u);
    EXPECT_STREQ(cause.GetMessage().Get(), std::strerror(4));
    // The cause names the place inside common/exception where it is made, while the caller's site
    // is found only in the outer error.
    EXPECT_STREQ(cause.GetFile().Get(), "common/exception");
    EXPECT_EQ(cause.GetLine(), 450u);
    EXPECT_STREQ(cause.GetFunction().Get(), "ThrowApiFail");
    // The count covers this call alone, not the recorder's total. cause refers into
    // recorder.errors, so reusing the recorder works only because the cause delivers nothing:
    // another recorded error could reallocate the vector and leave the reference dangling.
    EXPECT_EQ(cause.GetParams()(recorder), 0u);
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(ErrorTest, ErrorCatchesEveryErrorT) {
  static_assert(ErrorT<0x980043>::value == 0x980043u);
  static_assert(std::is_base_of_v<Error, ErrorT<0x980001>>);
  // ErrorT adds no data of its own, so copying one into a plain Error loses no stored value.
  static_assert(sizeof(ErrorT<0x980001>) == sizeof(Error));
  const auto codes = {0x980001u, 0x98001Cu, 0x988072u};
  for (const uint32_t expected : codes) {
    try {
      // A template argument must be known at compile time, so each code is spelled out in a case
      // of its own. Every branch throws, which is why none needs a break.
      switch (expected) {
        case 0x980001u:
          VARDENT_THROW(0x980001, "common/file", 1, "A", "a");
        case 0x98001Cu:
          VARDENT_THROW(0x98001C, "xml/parser", 2, "B", "b %1%", 1);
        default:
          throw ErrorT<0x988072>(3, Owned("c"), Owned("C"), Owned("c"));
      }
    } catch (const Error& error) {
      EXPECT_EQ(error.GetErrorCode(), expected);
      EXPECT_EQ(error.GetCode(), expected);
    }
  }
  // A kept failure can be thrown again as a plain Error.
  const Error kept = VARDENT_ERROR(0x980057, "common/dir", 4, "Open", "d");
  try {
    // The exception has the static type of kept, which is Error. A handler for ErrorT<0x980057>
    // would not match it, so code that rethrows kept failures has to catch Error and look at the
    // code.
    throw kept;
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980057u);
  }
}

}  // namespace
}  // namespace Vardent
