// Memory views: consuming from the front, sub-views, copying.
#include "common/buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace Vardent {
namespace {

// Cutting moves the start forward and shrinks the size by the same amount, so the end of the view
// stays put: after 3 and then 5 bytes, the start is at 8 and nothing is left.
TEST(BufferTest, CutConsumesFromTheFront) {
  std::array<char, 8> bytes{};
  MutableBuffer view(bytes.data(), bytes.size());
  view.Cut(0);
  EXPECT_EQ(view.GetData(), bytes.data());
  EXPECT_EQ(view.GetSize(), 8u);
  view.Cut(3);
  EXPECT_EQ(view.GetData(), bytes.data() + 3);
  EXPECT_EQ(view.GetSize(), 5u);
  // Cutting exactly what remains is allowed; the limit is one byte more, as the death test below
  // shows.
  view.Cut(5);
  EXPECT_EQ(view.GetData(), bytes.data() + 8);
  EXPECT_EQ(view.GetSize(), 0u);

  ConstBuffer source(bytes.data(), bytes.size());
  source.Cut(8);
  EXPECT_EQ(source.GetData(), bytes.data() + 8);
  EXPECT_EQ(source.GetSize(), 0u);
}

TEST(BufferDeathTest, CutBeyondTheEndIsABrokenInvariant) {
  std::array<char, 4> bytes{};
  // The block runs in a child process, whose abort does not end the test run. The pattern is
  // matched against its error output and includes the line number given to the assertion, so the
  // two must change together.
  EXPECT_DEATH(
      {
        MutableBuffer view(bytes.data(), bytes.size());
        view.Cut(5);
      },
      "Assertion fail. File: 'common/buffer'. Function: 'Cut'. Line: 60.");
}

TEST(BufferTest, SubBufferEndsAtTheEndOfTheView) {
  std::array<char, 10> bytes{};
  struct Case {
    uint64_t offset, length;
    uint64_t want_offset, want_size;
  };
  // The offset is clamped to the size first, then the length to what remains. For {4, 100} that
  // gives offset 4 and 10 - 4 = 6 bytes; for {11, 5} the offset becomes 10 and nothing remains.
  const Case cases[] = {
      {0, 10, 0, 10},
      {2, 3, 2, 3},
      {4, 6, 4, 6},
      {4, 100, 4, 6},
      {0, UINT64_MAX, 0, 10},
      {10, 5, 10, 0},
      {10, 0, 10, 0},
      // An offset past the end stays inside the memory.
      {11, 5, 10, 0},
      {UINT64_MAX, UINT64_MAX, 10, 0},
  };
  const MutableBuffer view(bytes.data(), bytes.size());
  // Made from the mutable view, so both kinds describe the same bytes and must give the same
  // results for each case.
  const ConstBuffer const_view(view);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    const MutableBuffer sub = view.GetSubBuffer(c.offset, c.length);
    EXPECT_EQ(sub.GetData(), bytes.data() + c.want_offset);
    EXPECT_EQ(sub.GetSize(), c.want_size);
    const ConstBuffer const_sub = const_view.GetSubBuffer(c.offset, c.length);
    EXPECT_EQ(const_sub.GetData(), bytes.data() + c.want_offset);
    EXPECT_EQ(const_sub.GetSize(), c.want_size);
  }
}

TEST(BufferTest, CopyTakesWhatBothViewsHold) {
  const char source[] = "0123456789";
  char target[6];

  std::memset(target, '.', sizeof target);
  // The view covers 4 of the 6 characters; the two dots behind it reveal a copy that runs past the
  // view.
  MutableBuffer longer_source(target, 4);
  longer_source.Copy(ConstBuffer(source, 10));
  EXPECT_EQ(longer_source.GetSize(), 4u);
  EXPECT_EQ(std::string(target, 6), "0123..");

  std::memset(target, '.', sizeof target);
  MutableBuffer shorter_source(target, 6);
  shorter_source.Copy(ConstBuffer(source, 2));
  EXPECT_EQ(shorter_source.GetData(), target);
  // The target view shrinks from 6 to the 2 bytes copied while its start stays, so afterwards it
  // describes just the copied data. Unlike serialising, copying does not advance the view.
  EXPECT_EQ(shorter_source.GetSize(), 2u);
  EXPECT_EQ(std::string(target, 6), "01....");

  // Default-constructed views have size 0, and copying to or from one yields an empty target view.
  MutableBuffer empty_target;
  empty_target.Copy(ConstBuffer(source, 10));
  EXPECT_EQ(empty_target.GetSize(), 0u);
  MutableBuffer from_empty(target, 6);
  from_empty.Copy(ConstBuffer());
  EXPECT_EQ(from_empty.GetSize(), 0u);
}

TEST(BufferTest, ViewsShareTheBytesTheyDescribe) {
  char bytes[4] = {};
  const MutableBuffer view = MakeMutableBuffer(bytes, 4);
  MutableBuffer copy = view;
  copy.Cut(1);
  EXPECT_EQ(view.GetSize(), 4u);  // a copy is consumed on its own

  const ConstBuffer read_only = view;
  EXPECT_EQ(read_only.GetData(), bytes);
  EXPECT_EQ(read_only.GetSize(), 4u);
  const ConstBuffer made = MakeConstBuffer(bytes + 1, 3);
  EXPECT_EQ(made.GetData(), bytes + 1);
  EXPECT_EQ(made.GetSize(), 3u);

  // Only the size changes: the start stays at the second byte, where the earlier cut left it.
  copy.SetSize(2);
  EXPECT_EQ(copy.GetSize(), 2u);
  EXPECT_EQ(copy.GetData(), bytes + 1);
}

}  // namespace
}  // namespace Vardent
