// The storage-server record and its chunk set.
#include "metadata_server/storage/server.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/chunk_set.h"

namespace Vardent::testing {
namespace {

// Random inserts and erases against a map from fragment to chunk: the
// backward shift of erase must keep every remaining chunk findable.
TEST(ChunkSetTest, AgreesWithAMapByFragment) {
  // The seed is fixed, so every run makes the same sequence and a failing step can be reproduced.
  std::mt19937_64 random(7);
  ChunkSet set;
  std::map<uint64_t, uint64_t> model;  // fragment -> chunk
  for (int step = 0; step < 200000; ++step) {
    // The fragment sits above the low four bits and the index within them, so fragment 2 with
    // index 1 gives 0x21. With 3000 fragments and three indexes, steps often meet a fragment
    // already held under another index.
    const uint64_t chunk = (random() % 3000) << 4 | (random() % 3);
    const uint64_t fragment = chunk >> 4;
    if (random() % 3 != 0) {
      const bool fresh = model.count(fragment) == 0;
      // An insert succeeds only when no index of the fragment is held, which is why the model is
      // keyed by fragment rather than by chunk.
      EXPECT_EQ(set.Insert(chunk), fresh);
      if (fresh) model[fragment] = chunk;
    } else {
      auto found = model.find(fragment);
      const bool exact = found != model.end() && found->second == chunk;
      // Holding the fragment under another index is not enough to erase: the call must return
      // false and leave the held chunk in place.
      EXPECT_EQ(set.Erase(chunk), exact);
      if (exact) model.erase(found);
    }
    ASSERT_EQ(set.Size(), model.size());
  }
  std::map<uint64_t, uint64_t> listed;
  set.ForEach([&](uint64_t chunk) { listed[chunk >> 4] = chunk; });
  EXPECT_EQ(listed, model);
  for (auto [fragment, chunk] : model) EXPECT_TRUE(set.Contains(chunk));
  set.Clear();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(set.Contains(model.begin()->second));
}

// The restorations limit is one static value for all records, so a test that changes it would
// affect the next one. The destructor puts back 0, the value before any configuration.
class ServerTest : public ::testing::Test {
 protected:
  static void SetLimit(uint64_t limit) {
    Server::LoadConfiguration(*ServiceSection(
        "<RestorationsPerServerLimit>" + std::to_string(limit) + "</RestorationsPerServerLimit>"));
  }
  ~ServerTest() override { SetLimit(0); }
};

TEST_F(ServerTest, UpdateChunksFiltersBothListsAndLogsEitherForm) {
  // The capture is made before the server and outlives the inner scope, so it sees both the
  // "Created." and the "Destroyed." line.
  LogCapture log;
  {
    Server server(5, "10.0.0.9:7");
    EXPECT_EQ(server.GetSession(), 5u);
    EXPECT_EQ(server.GetState(), kNodeNotReported);
    // 0x31 is index 1 of fragment 3, which 0x30 took earlier in the same list, so it is filtered
    // out. 0x01 is index 1 of fragment 0 and is accepted. 0x50 is not held, so the removal list
    // ends up empty.
    std::vector<uint64_t> added = {0x10, 0x20, 0x30, 0x31, 0x01};
    std::vector<uint64_t> removed = {0x50};
    server.UpdateChunks(added, removed);
    // Another index of a held fragment is refused.
    EXPECT_EQ(added, (std::vector<uint64_t>{0x10, 0x20, 0x30, 0x01}));
    EXPECT_TRUE(removed.empty());
    // A remove takes only the exact id; a refused add leaves the set alone.
    added = {0x11, 0x40};
    removed = {0x21, 0x20, 0x99};
    // 0x21 shares its fragment with the held 0x20 but is another id, and 0x99 is not held, so only
    // 0x20 goes. 0x11 is refused because 0x10 stays.
    server.UpdateChunks(added, removed);
    EXPECT_EQ(added, (std::vector<uint64_t>{0x40}));
    EXPECT_EQ(removed, (std::vector<uint64_t>{0x20}));
    // Four chunks were held, one left and one came, so the count is again four.
    EXPECT_EQ(server.GetChunksCount(), 4u);
    EXPECT_TRUE(server.HoldsChunk(0x10));
    EXPECT_FALSE(server.HoldsChunk(0x11));
    std::set<uint64_t> held;
    server.ReleaseChunks([&](uint64_t chunk) { held.insert(chunk); });
    EXPECT_EQ(held, (std::set<uint64_t>{0x10, 0x30, 0x01, 0x40}));
    EXPECT_EQ(server.GetChunksCount(), 0u);
  }
  const std::string text = log.Text();
  // Several changes are logged as a count and a single one by its id: the first call added four
  // chunks, the second added one and removed one.
  for (const char* line : {"Server[10.0.0.9:7]", "Created.", "Added 4 chunks.",
                           "Removed chunk 0x20.", "Added chunk 0x40.", "Destroyed."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The first call removed nothing, and an empty list must not produce a line.
  EXPECT_EQ(text.find("Removed 0 chunks"), std::string::npos);
}

TEST_F(ServerTest, UpdateKeepsSixteenBitCountsAndPrintsTheUtilization) {
  LogCapture log;
  Server server(5, "10.0.0.9:7");
  server.OnMovementsRequested(3);
  server.OnMovementsDone(1, true);
  server.OnRestorationRequested();
  server.OnRestorationDone(true);
  // Before this reply two movements are still requested and one is confirmed. The reply clears the
  // confirmed one but leaves the two requested. 300 does not fit in a byte, where it would become
  // 44, so the checks below notice a narrowed count.
  server.Update(0x77, kNodeUsable, 1205, 300, 300);
  EXPECT_EQ(server.GetSession(), 0x77u);
  EXPECT_EQ(server.GetUtilization(), 1205u);
  const Server::Work movements = server.GetMovements();
  EXPECT_EQ(movements.requested, 2u);
  EXPECT_EQ(movements.confirmed, 0u);  // reset by the reply
  EXPECT_EQ(movements.processing, 300u);
  EXPECT_EQ(server.GetRestorations().processing, 300u);
  // This call also writes the "Balancing restricted" line checked below, so it must come before
  // the log text is taken.
  EXPECT_FALSE(server.CanBalance());
  const std::string text = log.Text();
  EXPECT_NE(text.find("Update state: 1, utilization: 12.05%, movements: 300, restorations: 300."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Balancing restricted because server already have balancing: requested: 2, "
                      "confirmed: 0, processing: 300."),
            std::string::npos)
      << text;
}

TEST_F(ServerTest, AdmissionByStateWorkForceAndLimit) {
  struct Case {
    const char* name;
    // Kept as a raw byte so that a row can use a value such as 7, which the record must admit to
    // nothing.
    uint8_t state;
    uint16_t movements;     // reported in progress
    uint16_t restorations;  // reported in progress
    uint32_t requested;     // restorations requested and not done
    uint64_t limit;
    bool restore;
    bool forced;
    bool balance;
  };
  // Unforced restoration needs requested plus reported work below the limit: 1 + 1 against 2 is
  // refused, 0 + 1 is admitted. Force lifts the limit but not the need for state 1. The rows with
  // 256 and 300 fail if a count is cut to a byte, where they would read as 0 and 44.
  const Case cases[] = {
      {"idle usable", 1, 0, 0, 0, 2, true, true, true},
      {"limit 0", 1, 0, 0, 0, 0, false, true, true},
      {"at the limit", 1, 0, 1, 1, 2, false, true, false},
      {"below the limit", 1, 0, 1, 0, 2, true, true, false},
      {"moving", 1, 1, 0, 0, 2, true, true, false},
      {"256 moves", 1, 256, 0, 0, 2, true, true, false},
      {"no new data", 2, 0, 0, 0, 2, false, false, false},
      {"not reported", 0, 0, 0, 0, 2, false, false, false},
      {"decommissioning", 4, 0, 0, 0, 2, false, false, false},
      {"unknown state", 7, 0, 0, 0, 2, false, false, false},
      {"300 restorations", 1, 0, 300, 0, 400, true, true, false},
      {"300 restorations, limit 300", 1, 0, 300, 0, 300, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLimit(c.limit);
    Server server(0, "10.0.0.1:1");
    server.Update(1, static_cast<NodeState>(c.state), 5000, c.movements, c.restorations);
    for (uint32_t i = 0; i < c.requested; ++i) server.OnRestorationRequested();
    EXPECT_EQ(server.CanRestore(false), c.restore);
    EXPECT_EQ(server.CanRestore(true), c.forced);
    EXPECT_EQ(server.CanBalance(), c.balance);
  }
  // Confirmed work counts until the next reply.
  SetLimit(1);
  Server server(0, "10.0.0.1:1");
  server.Update(1, kNodeUsable, 0, 0, 0);
  server.OnRestorationRequested();
  server.OnRestorationDone(true);
  EXPECT_FALSE(server.CanRestore(false));
  EXPECT_FALSE(server.CanBalance());
  // The reply clears the confirmed restoration and reports none in progress, so the sum drops from
  // 1 to 0 and is again below the limit of 1.
  server.Update(1, kNodeUsable, 0, 0, 0);
  EXPECT_TRUE(server.CanRestore(false));
  EXPECT_TRUE(server.CanBalance());
}

}  // namespace
}  // namespace Vardent::testing
