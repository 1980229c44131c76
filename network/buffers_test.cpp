/*
 * Checks the scatter-gather list by cutting it in table-driven cases, by building it through each
 * factory, and by breaking its preconditions in death tests. Each cut case lays its pieces end to
 * end in one block of memory, applies the cuts in turn, and compares the first remaining piece
 * with the address and length worked out from the table. The memory must outlive the list, which
 * holds pointers only.
 */
#include "network/buffers.h"

#include <gtest/gtest.h>

#include <vector>

namespace Vardent::Network {
namespace {

struct CutCase {
  const char* name;
  std::vector<uint64_t> lengths;
  std::vector<uint64_t> cuts;
  uint64_t count;   // after the cuts
  uint64_t piece;   // index of the first unconsumed piece, when count > 0
  uint64_t offset;  // bytes consumed of that piece
};

TEST(BuffersTest, CutWalksThePieces) {
  const CutCase cases[] = {
      {"into the second", {10, 20, 30}, {15}, 2, 1, 5},
      {"to the third's start", {10, 20, 30}, {15, 15}, 1, 2, 0},
      {"everything", {10, 20, 30}, {15, 15, 30}, 0, 0, 0},
      {"exactly the first", {10, 20}, {10}, 1, 1, 0},
      {"cut of zero", {10}, {0}, 1, 0, 0},
      {"leading empty piece passed over", {0, 5}, {5}, 0, 0, 0},
      {"trailing empty piece kept", {5, 0}, {5}, 1, 1, 0},
      {"empty piece between", {4, 0, 4}, {6}, 1, 2, 2},
  };
  for (const CutCase& c : cases) {
    // Backs every piece of a case, so the lengths of a row may add up to 64 at most.
    std::vector<char> memory(64);
    std::vector<ConstBuffer> views;
    std::vector<const char*> starts;
    uint64_t at = 0;
    for (uint64_t length : c.lengths) {
      views.emplace_back(memory.data() + at, length);
      starts.push_back(memory.data() + at);
      at += length;
    }
    auto list = MakeBuffers(views.data(), views.size());
    for (uint64_t cut : c.cuts) list->Cut(cut);
    ASSERT_EQ(list->Count(), c.count) << c.name;
    // Indexing a fully consumed list would end the process, so piece and offset are unused in such
    // rows.
    if (c.count == 0) continue;
    EXPECT_EQ((*list)[0].iov_base, starts[c.piece] + c.offset) << c.name;
    EXPECT_EQ((*list)[0].iov_len, c.lengths[c.piece] - c.offset) << c.name;
  }
}

TEST(BuffersTest, FactoriesAndAppend) {
  char bytes[8] = {};
  auto from_mutable = MakeBuffers(MutableBuffer(bytes, sizeof(bytes)));
  ASSERT_EQ(from_mutable->Count(), 1u);
  EXPECT_EQ((*from_mutable)[0].iov_base, bytes);
  EXPECT_EQ((*from_mutable)[0].iov_len, sizeof(bytes));

  auto list = MakeBuffers(ConstBuffer(bytes, 3));
  list->Append(ConstBuffer(bytes + 3, 0));
  list->Append(ConstBuffer(bytes + 3, 5));
  ASSERT_EQ(list->Count(), 3u);
  EXPECT_EQ((*list)[1].iov_len, 0u);
  EXPECT_EQ((*list)[2].iov_base, bytes + 3);

  // With a count of 0 the array is never read, so null is accepted.
  EXPECT_EQ(MakeBuffers(static_cast<const ConstBuffer*>(nullptr), 0)->Count(), 0u);
}

using BuffersDeathTest = ::testing::Test;

TEST(BuffersDeathTest, BrokenInvariantsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char bytes[10] = {};
  EXPECT_DEATH(
      {
        auto list = MakeBuffers(ConstBuffer(bytes, 10));
        (*list)[1];
      },
      "File: 'network/buffers'. Function: 'operator\\[\\]'");
  EXPECT_DEATH(
      {
        auto list = MakeBuffers(ConstBuffer(bytes, 10));
        list->Cut(11);
      },
      "File: 'network/buffers'. Function: 'Cut'");
  // Ten bytes empty the list; the zero cut then dies because the check for a consumed list comes
  // before the early return for 0.
  EXPECT_DEATH(
      {
        auto list = MakeBuffers(ConstBuffer(bytes, 10));
        list->Cut(10);
        list->Cut(0);
      },
      "Function: 'Cut'");
}

}  // namespace
}  // namespace Vardent::Network
