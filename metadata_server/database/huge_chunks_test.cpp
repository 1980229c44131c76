// The huge chunk supply: every chunk taken is whole, aligned, the taker's
// alone, before, during and after its helpers run, also when they make
// chunks before they are asked for, and nothing is left mapped once the
// supply and its chunks are gone.
#include "metadata_server/database/huge_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "common/wait_test_util.h"

namespace Vardent {
namespace TrieImplementation {
namespace {

TEST(HugeChunkSupplyTest, ChunksTakenAreWholeAndDistinctWhetherHelpersRunOrNot) {
  const uint64_t before = GetMappedBytes();
  std::vector<char*> taken;
  {
    HugeChunkSupply supply;
    // More than the helpers keep ahead, in each state: never started,
    // running, stopped with chunks ready, started again.
    const auto take = [&](int count) {
      for (int i = 0; i < count; ++i) {
        char* chunk = supply.Take();
        ASSERT_EQ(reinterpret_cast<uintptr_t>(chunk) % kHugePageSize, 0u);
        // Fresh memory reads as zeros; the last byte is the taker's too.
        ASSERT_EQ(chunk[0], 0);
        ASSERT_EQ(chunk[kHugePageSize - 1], 0);
        std::memset(chunk, 0xA5, kHugePageSize);
        taken.push_back(chunk);
      }
    };
    take(2);
    supply.Start();
    take(20);
    supply.Stop();
    take(20);
    supply.Start();
    supply.Start();
    take(5);
    supply.Stop();
    // Chunks made at once, before any Take asks for them: some taken, the
    // rest left ready when the supply stops.
    const uint64_t started = GetMappedBytes();
    supply.Start(30);
    ASSERT_TRUE(Vardent::testing::WaitFor(
        [&] { return GetMappedBytes() >= started + 30 * kHugePageSize; }));
    take(10);
    supply.Stop();
    for (char* chunk : taken) {
      ASSERT_EQ(chunk[0], static_cast<char>(0xA5));
      ASSERT_EQ(chunk[kHugePageSize - 1], static_cast<char>(0xA5));
    }
    EXPECT_EQ(std::set<char*>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_GE(GetMappedBytes(), before + taken.size() * kHugePageSize);
  }
  // The supply unmapped what it held; the taker unmaps its own.
  for (char* chunk : taken) UnmapChunk(chunk, kHugePageSize);
  EXPECT_EQ(GetMappedBytes(), before);
}

}  // namespace
}  // namespace TrieImplementation
}  // namespace Vardent
