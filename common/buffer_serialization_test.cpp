// Binary serialisation: byte layout, round trips and the shortage errors.
#include "common/buffer_serialization.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/exception.h"
#include "trace/formatter.h"

namespace Vardent {
namespace {

using Bytes = std::vector<unsigned char>;

// Runs `step`, which must throw; checks the error against the shortage
// error of the given direction with values (size, required), in its text
// form.
void ExpectShortage(const std::function<void()>& step, bool writing, uint64_t size,
                    uint64_t required) {
  // Only Error is caught. The return inside the handler skips the failure at the end, which is
  // reached just when the step throws nothing; an exception of another type leaves this function
  // and fails the test.
  try {
    step();
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), writing ? 0x980834u : 0x980835u);
    const std::string values =
        std::to_string(size) + ", required " + std::to_string(required) + ". ";
    // The text includes the source path, line number and function recorded in the error, so
    // changing any of these in the serialiser means changing these strings as well.
    EXPECT_EQ(ErrorToText(error),
              writing ? "E:980834: common/buffer_serialization:26 (ValidateSize) Cannot serialize "
                        "data. Not enough space in the buffer: " +
                            values
                      : "E:980835: common/buffer_serialization:34 (ValidateSize) Cannot "
                        "deserialize data. The buffer does not contain enough data: " +
                            values);
    return;
  }
  ADD_FAILURE() << "nothing thrown";
}

// Returns just the bytes written, worked out from the room left in the view: a uint32_t leaves 60
// of 64, so 4 are kept. The scratch space limits a string to 56 characters, since its length takes
// 8 bytes.
template <class T>
Bytes Serialize(const T& value) {
  Bytes bytes(64, 0xEE);
  MutableBuffer view(bytes.data(), bytes.size());
  view << value;
  bytes.resize(bytes.size() - view.GetSize());
  return bytes;
}

TEST(BufferSerializationTest, LittleEndianLayout) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  // The expected bytes are spelled out, so the layout is checked independently of the reading
  // code. The string with a NUL is built with an explicit size of 3; from the literal alone it
  // would end after the 'a'.
  const Case cases[] = {
      {"u8", Serialize(uint8_t{0xA5}), {0xA5}},
      {"u32", Serialize(uint32_t{0x01020304}), {0x04, 0x03, 0x02, 0x01}},
      {"u32 max", Serialize(uint32_t{0xFFFFFFFF}), {0xFF, 0xFF, 0xFF, 0xFF}},
      {"u64",
       Serialize(uint64_t{0x0102030405060708}),
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"u64 zero", Serialize(uint64_t{0}), Bytes(8, 0)},
      {"string", Serialize(std::string("abc")), {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty string", Serialize(std::string()), Bytes(8, 0)},
      {"string with NUL", Serialize(std::string("a\0b", 3)), {3, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }

  // Values follow one another without gaps.
  Bytes bytes(32, 0xEE);
  MutableBuffer view(bytes.data(), bytes.size());
  view << uint8_t{1} << uint32_t{2} << std::string("x") << uint64_t{3};
  // The four values take 1 + 4 + (8 + 1) + 8 = 22 bytes, which leaves 10 of the 32.
  EXPECT_EQ(view.GetSize(), 32u - 22u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 22),
            (Bytes{1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x', 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BufferSerializationTest, RoundTrip) {
  const std::string long_text(1000, 'q');
  Bytes bytes(2000);
  MutableBuffer out(bytes.data(), bytes.size());
  out << uint8_t{0xFF} << uint64_t{UINT64_MAX} << std::string() << uint32_t{0x80000001} << long_text
      << uint64_t{42};
  // The reader gets only the written part, here 1 + 8 + 8 + 4 + 1008 + 8 = 1037 bytes. An empty
  // view at the end therefore shows that reading consumed exactly what writing produced.
  const uint64_t written = bytes.size() - out.GetSize();

  ConstBuffer in(bytes.data(), written);
  uint8_t u8 = 0;
  uint64_t u64 = 0, last = 0;
  uint32_t u32 = 0;
  // Starts non-empty, so the test notices if reading a zero-length string fails to clear its
  // target.
  std::string empty = "stale", text;
  in >> u8 >> u64 >> empty >> u32 >> text >> last;
  EXPECT_EQ(u8, 0xFF);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(u32, 0x80000001u);
  EXPECT_EQ(text, long_text);
  EXPECT_EQ(last, 42u);
  EXPECT_EQ(in.GetSize(), 0u);
}

TEST(BufferSerializationTest, ShortIntegerWriteAndReadChangeNothing) {
  Bytes bytes(8, 0xEE);
  // Each integer width one byte short, for writing and reading.
  struct Case {
    // Each room is one less than the required size, the closest case that must still fail.
    uint64_t room;
    std::function<void(MutableBuffer&)> write;
    std::function<void(ConstBuffer&)> read;
    uint64_t required;
  };
  const Case cases[] = {
      {0, [](MutableBuffer& b) { b << uint8_t{7}; },
       [](ConstBuffer& b) {
         uint8_t v = 9;
         b >> v;
       },
       1},
      {3, [](MutableBuffer& b) { b << uint32_t{7}; },
       [](ConstBuffer& b) {
         uint32_t v = 9;
         b >> v;
       },
       4},
      {7, [](MutableBuffer& b) { b << uint64_t{7}; },
       [](ConstBuffer& b) {
         uint64_t v = 9;
         b >> v;
       },
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required);
    // The view claims less room than the 8 bytes really there, so a write that ignored the limit
    // would land in the 0xEE filling and show up in the comparison below.
    MutableBuffer out(bytes.data(), c.room);
    ExpectShortage([&] { c.write(out); }, true, c.room, c.required);
    // A failed operation leaves both pointer and size alone, so the caller can still use the view
    // from the same position.
    EXPECT_EQ(out.GetData(), bytes.data());
    EXPECT_EQ(out.GetSize(), c.room);
    EXPECT_EQ(bytes, Bytes(8, 0xEE));

    ConstBuffer in(bytes.data(), c.room);
    ExpectShortage([&] { c.read(in); }, false, c.room, c.required);
    EXPECT_EQ(in.GetData(), bytes.data());
    EXPECT_EQ(in.GetSize(), c.room);
  }

  // The target of a failed read keeps its value.
  uint32_t target = 0x12345678;
  ConstBuffer in(bytes.data(), 3);
  EXPECT_THROW(in >> target, Error);
  EXPECT_EQ(target, 0x12345678u);
}

TEST(BufferSerializationTest, StringWriteNeedsRoomForAll) {
  const std::string text = "hello";  // 5 bytes, 13 serialised
  Bytes bytes(13, 0xEE);

  // Twelve bytes would hold the 8-byte length but not the text after it. The reported requirement
  // of 13 shows that length and text are checked as one sum before anything is written.
  MutableBuffer short_view(bytes.data(), 12);
  ExpectShortage([&] { short_view << text; }, true, 12, 13);
  EXPECT_EQ(short_view.GetSize(), 12u);
  EXPECT_EQ(bytes, Bytes(13, 0xEE));  // not even the length went out

  MutableBuffer exact_view(bytes.data(), 13);
  exact_view << text;
  EXPECT_EQ(exact_view.GetSize(), 0u);
  // After an exact fit the pointer is one past the last byte, which is valid to compare but not to
  // read.
  EXPECT_EQ(exact_view.GetData(), bytes.data() + 13);
}

TEST(BufferSerializationTest, ShortStringRead) {
  // Fewer than 8 bytes for the length: nothing consumed.
  Bytes bytes = {5, 0, 0, 0, 0, 0, 0};
  std::string target = "kept";
  ConstBuffer no_length(bytes.data(), bytes.size());
  ExpectShortage([&] { no_length >> target; }, false, 7, 8);
  EXPECT_EQ(no_length.GetSize(), 7u);
  EXPECT_EQ(target, "kept");

  // A body shorter than its length: the length has been consumed, the
  // target is unchanged.
  bytes = {5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  ConstBuffer short_body(bytes.data(), bytes.size());
  // Reading a string checks twice: first for the 8-byte length, then for the body. The second
  // error counts only what is left, 11 - 8 = 3 bytes, against the 5 announced. A caller that wants
  // to retry must therefore go back to the start of the string itself.
  ExpectShortage([&] { short_body >> target; }, false, 3, 5);
  EXPECT_EQ(short_body.GetData(), bytes.data() + 8);
  EXPECT_EQ(short_body.GetSize(), 3u);
  EXPECT_EQ(target, "kept");

  // A hostile length fails in the check instead of allocating.
  bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
  ConstBuffer hostile(bytes.data(), bytes.size());
  // The body length is compared on its own with the 1 byte left. Adding the 8 length bytes to it
  // first would wrap round to 7, which the 9 bytes present would seem to satisfy.
  ExpectShortage([&] { hostile >> target; }, false, 1, UINT64_MAX);
  EXPECT_EQ(target, "kept");
}

}  // namespace
}  // namespace Vardent
