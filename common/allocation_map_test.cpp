// Merging, clipping and checking of FIEMAP extents, with replies made up by hand.
#include "common/allocation_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/file_test_util.h"

namespace Vardent {
namespace {

using testing::ErrorOf;
using testing::TextHas;

fiemap_extent Extent(uint64_t start, uint64_t length, uint32_t flags = 0) {
  fiemap_extent extent = {};
  extent.fe_logical = start;
  extent.fe_length = length;
  extent.fe_flags = flags;
  return extent;
}

void Add(AllocationMapBuilder& builder, const std::vector<fiemap_extent>& reply) {
  builder.AddReply(reply.data(), static_cast<uint32_t>(reply.size()));
}

TEST(AllocationMapBuilderTest, MergesTouchingAndClipsToTheRange) {
  AllocationMapBuilder builder(100, 1000);
  // The first extent starts before the range; the next touches it.
  Add(builder, {Extent(0, 200), Extent(200, 100), Extent(500, 100)});
  EXPECT_FALSE(builder.Done());
  EXPECT_EQ(builder.GetPosition(), 600u);
  // A new reply may begin inside the last range; it continues where it ended.
  Add(builder, {Extent(550, 100), Extent(900, 500, FIEMAP_EXTENT_LAST)});
  EXPECT_TRUE(builder.Done());
  EXPECT_EQ(builder.Take(), (AllocationMap{{100, 300}, {500, 650}, {900, 1000}}));
}

TEST(AllocationMapBuilderTest, StopsOnLastFlagEmptyReplyOrNoProgress) {
  AllocationMapBuilder last(0, 1000);
  Add(last, {Extent(0, 10, FIEMAP_EXTENT_LAST)});
  EXPECT_TRUE(last.Done());

  AllocationMapBuilder empty(0, 1000);
  Add(empty, {Extent(0, 10)});
  Add(empty, {});
  EXPECT_TRUE(empty.Done());
  EXPECT_EQ(empty.Take(), (AllocationMap{{0, 10}}));

  // Asking again from the same place would loop for ever.
  AllocationMapBuilder stuck(100, 1000);
  Add(stuck, {Extent(0, 50)});
  EXPECT_TRUE(stuck.Done());
  EXPECT_TRUE(stuck.Take().empty());

  // An extent past the range ends the map and is not added inverted.
  AllocationMapBuilder beyond(0, 100);
  Add(beyond, {Extent(10, 10), Extent(200, 10)});
  EXPECT_TRUE(beyond.Done());
  EXPECT_EQ(beyond.Take(), (AllocationMap{{10, 20}}));
}

TEST(AllocationMapBuilderTest, RejectsWrappedAndOverlappingExtents) {
  const struct {
    std::vector<fiemap_extent> reply;
    const char* text;
  } cases[] = {
      {{Extent(UINT64_MAX - 5, 10)},
       "Invalid FIEMAP extent: start offset is 18446744073709551610, length is 10."},
      {{Extent(0, 100), Extent(50, 10)},
       "Overlapping FIEMAP extent: start offset is 50, length is 10."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AllocationMapBuilder builder(0, UINT64_MAX);
    const Error error = ErrorOf([&] { Add(builder, c.reply); });
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetFunction().Get(), "GetAllocationMap");
    EXPECT_STREQ(error.GetFile().Get(), "common/file_lx");
    EXPECT_TRUE(TextHas(error, c.text));
  }
}

}  // namespace
}  // namespace Vardent
