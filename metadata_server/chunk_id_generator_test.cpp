// Chunk id blocks: consecutive, their count the block size's low 32 bits,
// and a reseed that never moves the counter back.
#include "metadata_server/chunk_id_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "metadata_server/database/database_test_util.h"

namespace Vardent {
namespace {

// The wall clock the generators of these tests see, in seconds.
std::atomic<int64_t> g_seconds{1000};
int64_t TestClock() { return g_seconds.load(); }

void Configure(ChunkIdGenerator& generator, const std::string& block_size) {
  generator.LoadConfiguration(*testing::ServiceSection("<AllocateChunksCountValue>" + block_size +
                                                       "</AllocateChunksCountValue>"));
}

TEST(ChunkIdGeneratorTest, BlocksFollowEachOther) {
  struct Case {
    std::string block_size;
    uint64_t advance;
    uint32_t count;
  } const cases[] = {
      {"100", 100, 100},
      {"0", 0, 0},
      // Only the low 32 bits travel as the count; the counter moves by all.
      {"4294967301", 4294967301, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    g_seconds = 1000;
    ChunkIdGenerator generator(&TestClock);
    Configure(generator, c.block_size);
    uint64_t first = 0, second = 0;
    uint32_t count = 0;
    generator.Allocate(first, count);
    EXPECT_EQ(first, uint64_t{1000} << 28);
    EXPECT_EQ(count, c.count);
    generator.Allocate(second, count);
    EXPECT_EQ(second, first + c.advance);
    EXPECT_EQ(count, c.count);
  }
}

TEST(ChunkIdGeneratorTest, ReseedNeverGoesBack) {
  g_seconds = 1000;
  ChunkIdGenerator generator(&TestClock);
  Configure(generator, "16");
  uint64_t first = 0;
  uint32_t count = 0;
  generator.Allocate(first, count);

  // Main again within the same second, and after the clock stepped back:
  // the next block follows the last one handed out.
  for (const int64_t seconds : {int64_t{1000}, int64_t{900}}) {
    SCOPED_TRACE(seconds);
    g_seconds = seconds;
    const uint64_t expected = first + 16;
    generator.Reseed();
    generator.Allocate(first, count);
    EXPECT_EQ(first, expected);
  }

  // A later second jumps ahead to its seed.
  g_seconds = 1001;
  generator.Reseed();
  generator.Allocate(first, count);
  EXPECT_EQ(first, uint64_t{1001} << 28);
}

TEST(ChunkIdGeneratorTest, BlockSizeIsRequiredAndReloaded) {
  ChunkIdGenerator generator(&TestClock);
  EXPECT_THROW(generator.LoadConfiguration(*testing::ServiceSection("")), Error);
  Configure(generator, "8");
  uint64_t first = 0, second = 0;
  uint32_t count = 0;
  generator.Allocate(first, count);
  generator.UpdateConfiguration(
      *testing::ServiceSection("<AllocateChunksCountValue>3</AllocateChunksCountValue>"));
  generator.Allocate(second, count);
  EXPECT_EQ(second, first + 8);
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace Vardent
