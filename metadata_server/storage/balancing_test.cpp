// Data balancing passes on records made directly: limits, classification,
// the delay before the next pass, the moves and what the garbage heap does
// with the moved copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "common/thread_pool.h"
#include "metadata_server/storage/storage_requests_test_util.h"
#include "statistics/statistic_test_util.h"

namespace Vardent {
namespace {

using StatisticLib::testing::ManualStatistic;
using testing::SentRequest;

// These tests build servers with chosen utilizations and chunks, run BalanceData through Pass and
// check the returned delay, the limits and the requests sent. Take hands over the captured
// requests, and calling a request's `done` plays the receiver's reply. Time-dependent parts run on
// clocks the tests set by hand, so nothing waits for real time.
constexpr int64_t kMs = 1'000'000;
// Matches the 600 that the tests pass to Configure; changing one without the other breaks the
// expected delays.
constexpr int64_t kLatency = 600 * kMs;

// Fragments first .. first + count - 1.
std::vector<uint64_t> Fragments(uint64_t first, uint64_t count) {
  std::vector<uint64_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

// Adds to the storage fixture a statistics collector driven by hand, so that a test can read the
// flows a pass has set.
class BalancingTest : public ::testing::Test, public testing::StorageRequestsFixture {
 protected:
  BalancingTest() {
    statistics_.LoadConfiguration(*StatisticLib::testing::ServiceSection(
        StatisticLib::testing::StatisticSection(dump_, 10, "<Last/>")));
    statistics_.SetRunning(true);
  }
  // Holds the database lock for the pass only. Replies are played after it is released, since
  // OnMoveChunksDone takes the lock itself.
  int64_t Pass() {
    Database::Lock const lock = database_->GetLock();
    return servers_->BalanceData();
  }
  // The monitor's balancing flows that are not 0, one "name=value" a line, by name.
  std::string Flows() {
    // Each call moves the time on by 10 seconds, the period given in the constructor, so that it
    // reads a new dump.
    return StatisticLib::testing::DumpedLines(
        statistics_, Clock::time_point(std::chrono::seconds(10 * ++passes_)), dump_,
        [](std::string const& line) {
          return line.find("Ratio=") != std::string::npos ||
                 line.find("LoadedServers=") != std::string::npos;
        });
  }

  // Declared first because dump_ is built from it, and so that the directory outlives statistics_,
  // which is destroyed earlier.
  testing::TempDir dir_;
  std::string const dump_ = dir_ / "stats.txt";
  ManualStatistic statistics_;
  int passes_ = 0;
};

// Each case gives the servers, then the expected ratios, limits and counts. In the case with state
// 7 the unreported 9000 stays out of the average, (1000 + 1000 + 9000) / 3 = 3666, yet counts as
// normal: four servers less one receiver and one source leave 2. In the last case the margin is
// 10737418, and a 32-bit sum with 4294967295 would wrap to 10737417, below the lower limit, making
// the fullest server a receiver.
TEST_F(BalancingTest, LimitsAndClassification) {
  struct Case {
    const char* name;
    double sensitivity;
    std::vector<std::pair<NodeState, uint32_t>> servers;
    uint32_t average, minimum, maximum, lower, upper;
    int64_t receivers, sources, normal;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"sensitivity 0: the band spans all", 0, {{kNodeUsable, 1000}, {kNodeUsable, 2000}, {kNodeUsable, 6000}},
       3000, 1000, 6000, 1000, 6000, 0, 0, 3},
      {"sensitivity 0.5", 0.5, {{kNodeUsable, 1000}, {kNodeUsable, 2000}, {kNodeUsable, 6000}},
       3000, 1000, 6000, 2000, 4500, 1, 1, 1},
      {"sensitivity 1: the average", 1, {{kNodeUsable, 1000}, {kNodeUsable, 2000}, {kNodeUsable, 6000}},
       3000, 1000, 6000, 3000, 3000, 2, 1, 0},
      {"halves away from zero", 0.5, {{kNodeUsable, 1000}, {kNodeUsable, 2001}},
       1500, 1000, 2001, 1250, 1750, 1, 1, 0},
      // margin 8000 / 400 = 20
      {"a margin below the band receives, less does not", 1,
       {{kNodeUsable, 7939}, {kNodeUsable, 7938}, {kNodeUsable, 8000}},
       7959, 7938, 8000, 7959, 7959, 1, 1, 1},
      // margin 2007 / 400 = 5
      {"at the margin above the band: not a source", 1,
       {{kNodeUsable, 2000}, {kNodeUsable, 2000}, {kNodeUsable, 2007}},
       2002, 2000, 2007, 2002, 2002, 0, 0, 3},
      {"beyond it: a source", 1, {{kNodeUsable, 2000}, {kNodeUsable, 2000}, {kNodeUsable, 2008}},
       2002, 2000, 2008, 2002, 2002, 0, 1, 2},
      {"only state 1 receives, any reported state gives", 1,
       {{kNodeNoNewData, 1000}, {kNodeUsable, 1000}, {static_cast<NodeState>(7), 9000},
        {kNodeNotReported, 9000}},
       3666, 1000, 9000, 3666, 3666, 1, 1, 2},
      {"state 4 decommissions", 1, {{kNodeDecommissioning, 100}, {kNodeUsable, 5000}, {kNodeNoNewData, 100}},
       1733, 100, 5000, 1733, 1733, 1, 1, 1},
      {"nothing reported", 0.5, {{kNodeNotReported, 100}, {kNodeNotReported, 200}}, 0, 0, 0, 0, 0, 0, 0, 2},
      {"a utilization near 2^32 gives, never receives", 1, {{kNodeUsable, 1000}, {kNodeUsable, 4294967295u}},
       2147484147u, 1000, 4294967295u, 2147484147u, 2147484147u, 1, 1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Database::Lock const lock = database_->GetLock();
      // The cases share one fixture, so the servers of the previous case would otherwise enter the
      // averages.
      servers_->RemoveAllServers();
    }
    Configure(c.sensitivity, 10, 600, 1);
    int i = 0;
    for (auto const& [state, utilization] : c.servers) {
      AddServer("s" + std::to_string(i++) + ":1", state, utilization);
    }
    // No record holds a chunk: X = Y = 0 when there is a pair to balance.
    EXPECT_EQ(Pass(), c.receivers > 0 && c.sources > 0 ? 2 * kLatency : kLatency);
    EXPECT_EQ(servers_->GetLowerLimit(), c.lower);
    EXPECT_EQ(servers_->GetUpperLimit(), c.upper);
    std::ostringstream expected;
    // The lines stand in order of name, as Flows returns them.
    expected << "AverageUtilizationRatio=" << c.average << "\nHighLoadedServers=" << c.sources
             << "\nLowLoadedServers=" << c.receivers << "\nMaximumUtilizationRatio=" << c.maximum
             << "\nMinimumUtilizationRatio=" << c.minimum << "\nNormalLoadedServers=" << c.normal
             << "\n";
    // A flow at 0 is not shown.
    std::string text = expected.str();
    // The equals sign and the newline make the match exact, so a value such as 1000 is not cut.
    for (std::string zero : {"AverageUtilizationRatio=0\n", "HighLoadedServers=0\n",
                             "LowLoadedServers=0\n", "MaximumUtilizationRatio=0\n",
                             "MinimumUtilizationRatio=0\n", "NormalLoadedServers=0\n"}) {
      if (const size_t at = text.find(zero); at != std::string::npos) text.erase(at, zero.size());
    }
    EXPECT_EQ(Flows(), text);
  }
}

// With no servers a pass returns the latency itself, not double, and a latency of 0 is raised to
// the minimum wait.
TEST_F(BalancingTest, NoRecords) {
  testing::LogCapture log;
  Configure(0.5, 10, 600, 1);
  EXPECT_EQ(Pass(), kLatency);
  Configure(0.5, 10, 0, 1);
  EXPECT_EQ(Pass(), kMs);  // never at once
  // The counter rises at the start of a pass, so passes that return early count too.
  EXPECT_EQ(servers_->GetBalanceCount(), 2u);
  EXPECT_NE(log.Text().find("No storage servers registered."), std::string::npos);
}

// Covers the three branches of the delay and its lower bound. For 5 held and 8 given, Y is (8 + 3)
// / 2 = 5. X = 3 then keeps the latency as 5 lies between 3 and 6, X = 2 gives 2 / (5 - 2) of it,
// and X = 1 would give a quarter but is raised to half.
TEST_F(BalancingTest, DelayAfterAPass) {
  // One receiver at 1000 with `held` chunks, one source at 4000 with
  // `given` chunks; sensitivity 1 puts both limits at 2500. X is what the
  // receiver is asked for, Y the mean of ceil(1.5 held) and ceil(0.375 given).
  struct Case {
    const char* name;
    uint32_t movements;
    uint64_t held, given;
    uint32_t receiver_utilization;
    int64_t delay;
  };
  const std::vector<Case> cases = {
      {"X = 3, Y = 2", 3, 2, 3, 1000, 2 * kLatency},
      {"X = 3, Y = 5", 3, 5, 8, 1000, kLatency},
      {"X = 1, Y = 5", 1, 5, 8, 1000, kLatency / 2},
      {"X = 2, Y = 5", 2, 5, 8, 1000, 2 * kLatency / 3},
      // Limits at 2000: Y = (0 + ceil(0.5 * 6)) / 2 = 1, X = 3.
      {"an empty receiver counts 0 in Y", 3, 5, 6, 0, 2 * kLatency},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Database::Lock const lock = database_->GetLock();
      servers_->RemoveAllServers();
    }
    Configure(1, c.movements, 600, 1);
    // Fragments from 1000 on do not overlap the source's, so none of the source's chunks is passed
    // over and X depends on `movements` alone.
    AddServer("r:1", kNodeUsable, c.receiver_utilization, Fragments(1000, c.held));
    AddServer("s:1", kNodeUsable, 4000, Fragments(1, c.given));
    EXPECT_EQ(Pass(), c.delay);
    const std::vector<SentRequest> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, "r:1");
    EXPECT_EQ(sent[0].kind, "move");
    EXPECT_EQ(sent[0].source, "s:1");
    // With one source the per-source limit is `movements` undivided.
    EXPECT_EQ(sent[0].chunks.size(), std::min<uint64_t>(c.movements, c.given));
  }
}

// The receiver holds index 1 and the source index 0 of the same fragments. The chunk ids differ,
// so this shows that the choice goes by fragment and not by chunk.
TEST_F(BalancingTest, AReceiverHoldingEveryFragmentGetsNothing) {
  testing::LogCapture log;
  Configure(1, 10, 600, 1);
  AddServer("r:1", kNodeUsable, 1000, Fragments(1, 5), 1);
  AddServer("s:1", kNodeUsable, 3000, Fragments(1, 5), 0);
  // Y comes to (5 + 2) / 2 = 3. With X at 0 the share is 0 too, and half the latency is the bound
  // that applies.
  EXPECT_EQ(Pass(), kLatency / 2);  // X = 0, Y = (5 + ceil(5 / 3)) / 2
  EXPECT_TRUE(Take().empty());
  EXPECT_NE(log.Text().find("Can't move chunks from server s:1 to server r:1."), std::string::npos);
}

TEST_F(BalancingTest, SourcesShareTheLimitAndAFragmentMovesOnce) {
  // Two sources hold chunks 0 and 1 of fragments 1..6; a receiver asked for
  // four chunks takes two from each, and never two chunks of one fragment.
  Configure(1, 4, 600, 1);
  // The limit for each source is 4 / 2 = 2. Both sources offer the same six fragments, so without
  // the shared reservation the two requests could overlap.
  for (uint64_t fragment : Fragments(1, 6)) database_->MakeFragment(fragment, true, 4, 2, 4, 100);
  Server* r = AddServer("r:1", kNodeUsable, 1000);
  Server* a = AddServer("a:1", kNodeUsable, 5000, Fragments(1, 6), 0);
  Server* b = AddServer("b:1", kNodeUsable, 5000, Fragments(1, 6), 1);
  Pass();
  const std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  std::set<uint64_t> fragments;
  for (SentRequest const& move : sent) {
    EXPECT_EQ(move.to, "r:1");
    EXPECT_EQ(move.chunks.size(), 2u);
    Server const* source = move.source == "a:1" ? a : b;
    for (uint64_t chunk : move.chunks) {
      // The set spans both requests, so a fragment repeated in the second one fails here as well.
      EXPECT_TRUE(fragments.insert(GetChunkFragmentId(chunk)).second);
      EXPECT_TRUE(source->HoldsChunk(chunk));
    }
    // The source's copies of exactly these chunks went to the garbage heap.
    std::vector<uint64_t> dropped;
    database_->GetGarbageHeap().ForEach([&](uint64_t chunk, Server const* holder) {
      if (holder == source) dropped.push_back(chunk);
    });
    std::vector<uint64_t> moved = move.chunks;
    // The chosen chunks come in the order of a walk from a random start, so they are sorted before
    // the comparison with the heap.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(dropped, moved);
  }
  // Both requests add to the count of the one receiver.
  EXPECT_EQ(r->GetMovements().requested, 4u);
}

// Follows one receiver through the states that keep it from getting more: requested, confirmed but
// not reported, and in progress. It then checks that a failed move frees it without a
// confirmation. The source keeps all its chunks throughout, so an empty Take means that the
// receiver was refused, not that chunks ran out.
TEST_F(BalancingTest, AReceiverWaitsForItsMovesToEnd) {
  Configure(1, 2, 600, 1);
  Server* r = AddServer("r:1", kNodeUsable, 1000);
  AddServer("s:1", kNodeUsable, 5000, Fragments(1, 20));
  Pass();
  std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  Pass();
  EXPECT_TRUE(Take().empty());  // requested
  // An Error without a code is a success and turns the two requested chunks into confirmed ones.
  sent[0].done(Error());
  EXPECT_EQ(r->GetMovements().requested, 0u);
  EXPECT_EQ(r->GetMovements().confirmed, 2u);
  Pass();
  EXPECT_TRUE(Take().empty());  // confirmed, not yet reported
  {
    Database::Lock const lock = database_->GetLock();
    // The server now reports one movement under way, which still blocks the receiver although
    // nothing is requested.
    r->Update(IdOf(r), kNodeUsable, 1000, 1, 0);
  }
  Pass();
  EXPECT_TRUE(Take().empty());  // in progress on the server
  {
    Database::Lock const lock = database_->GetLock();
    // A report with no movement left makes the receiver eligible again.
    r->Update(IdOf(r), kNodeUsable, 1000, 0, 0);
  }
  Pass();
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  sent[0].done(VARDENT_ERROR(0x980190, "test", __LINE__, "Move", "Peer disconnected."));
  // After a failure nothing is confirmed, as no chunks are expected to arrive.
  EXPECT_EQ(r->GetMovements().requested, 0u);
  EXPECT_EQ(r->GetMovements().confirmed, 0u);
  {
    Database::Lock const lock = database_->GetLock();
    r->Update(IdOf(r), kNodeUsable, 1000, 0, 0);
  }
  Pass();
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  {
    Database::Lock const lock = database_->GetLock();
    // Removes the receiver while its request is still open, so that the reply finds no server
    // under the captured id.
    servers_->RemoveAllServers();
  }
  sent[0].done(Error());  // the receiver is gone: nothing to correct
}

// Takes two chunks of one source through both outcomes. After a failed move the heap must not
// delete copies whose slots the source still holds; after a successful one only the entry of the
// chunk that arrived is settled.
TEST_F(BalancingTest, MovedCopiesAndTheGarbageHeap) {
  ThreadPool pool;
  pool.LoadConfiguration(*testing::ServiceSection("<ThreadCount>1</ThreadCount>"));
  pool.Start();
  // Static so that the lambda below can read it without a capture.
  static int64_t now_ns = 0;
  database_->GetGarbageHeap().SetClock([] { return Clock::time_point(Clock::duration(now_ns)); });
  database_->GetGarbageHeap().SetRemoveDelay(Database::kMinGarbageRemoveDelay);
  Configure(1, 2, 600, 1);
  database_->MakeFragment(1, true, 2, 1, 2, 100);
  database_->MakeFragment(2, true, 2, 1, 2, 100);
  Server* r = AddServer("r:1", kNodeUsable, 1000);
  Server* s = AddServer("s:1", kNodeUsable, 5000, {1, 2});
  Pass();
  std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].chunks.size(), 2u);
  sent[0].done(VARDENT_ERROR(0x980190, "test", __LINE__, "Move", "Peer disconnected."));

  // A failed move: the source keeps its slots, so its copies are not deleted.
  now_ns += 2 * Database::kMinGarbageRemoveDelay;
  database_->CollectGarbage();
  // Other kinds of request may be sent here; only a delete would be wrong.
  for (SentRequest const& request : Take()) EXPECT_NE(request.kind, "delete");
  EXPECT_EQ(database_->FindFragment(1)->GetServer(0), s);

  // A successful move: the receiver reports the chunk and holds its slot;
  // the source's copy is settled by a move request naming it.
  {
    Database::Lock const lock = database_->GetLock();
    // Chunk 0x10 is index 0 of fragment 1, as the low four bits hold the index.
    std::vector<uint64_t> added = {0x10};
    std::vector<uint64_t> none;
    r->UpdateChunks(added, none);
    // The server's own set and the fragment's slot are separate records, so a reported chunk is
    // entered in both.
    database_->AddChunk(0x10, r);
  }
  EXPECT_EQ(database_->FindFragment(1)->GetServer(0), r);
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "move");
  EXPECT_EQ(sent[0].to, "r:1");
  EXPECT_EQ(sent[0].source, "s:1");
  EXPECT_EQ(sent[0].chunks, std::vector<uint64_t>{0x10});
  {
    Database::Lock const lock = database_->GetLock();
    std::vector<uint64_t> none;
    std::vector<uint64_t> removed = {0x10};
    s->UpdateChunks(none, removed);
    // The source reports its copy gone, which takes the pair of 0x10 and this server out of the
    // heap.
    database_->RemoveChunk(0x10, s);
  }
  EXPECT_FALSE(database_->GetGarbageHeap().Contains(0x10, s));
  // Fragment 2 did not arrive anywhere, so the source's copy of 0x20 stays listed.
  EXPECT_TRUE(database_->GetGarbageHeap().Contains(0x20, s));
  pool.Stop();
}

}  // namespace
}  // namespace Vardent
