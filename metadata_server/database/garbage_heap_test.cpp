// The garbage heap on a clock the tests set: drops, due times, collecting and taking back.
#include "metadata_server/database/garbage_heap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata_server/database/database_test_util.h"
#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/storage/server.h"

namespace Vardent {
namespace {

// Checks the heap on a clock that moves only when a test writes now_ns, so due times can be worked
// out exactly. The fixture's heap starts at time 0 with a delay of one hour, which makes the
// jitter 0 to 30 minutes; tests that need an unconfigured heap or its log build their own. Chunk
// ids are written as fragment times 16 plus index, so 0x123 is index 3 of fragment 0x12. The later
// tests compare the heap with an ordered set and push its times to the ends of the int64_t range.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Shared by the whole file because TestNow takes no argument; the fixture's constructor sets it
// back to 0 so that no test inherits another's time.
int64_t now_ns = 0;
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(now_ns)); }

class GarbageHeapTest : public ::testing::Test {
 protected:
  GarbageHeapTest() {
    now_ns = 0;
    heap_.SetClock(&TestNow);
    heap_.SetRemoveDelay(kHour);
  }

  // The (chunk, server) pairs in the heap's order.
  std::vector<std::pair<uint64_t, Server const*>> Entries() {
    std::vector<std::pair<uint64_t, Server const*>> entries;
    heap_.ForEach(
        [&](uint64_t chunk, Server const* server) { entries.emplace_back(chunk, server); });
    return entries;
  }

  // Servers in address order, so that s_[0] sorts before s_[1].
  Server s_[3] = {Server(0, "s1:1"), Server(0, "s2:2"), Server(0, "s3:3")};
  GarbageHeap heap_;
};

// Fragment 0x12 has index 0 on two servers and indexes 3, 5 and 10 on one each; 0x130 belongs to
// the next fragment and must not be touched.
TEST_F(GarbageHeapTest, TakeForFragmentTakesOneChunkPerIndexInOrder) {
  Server const *s1 = &s_[0], *s2 = &s_[1], *s3 = &s_[2];
  for (auto [chunk, server] : std::vector<std::pair<uint64_t, Server const*>>{
           {0x120, s1}, {0x120, s2}, {0x123, s3}, {0x125, s1}, {0x12A, s2}, {0x130, s1}}) {
    heap_.Drop(chunk, server);
  }
  GarbageHeap::Holders out{};
  EXPECT_FALSE(heap_.TakeForFragment(0x12, 0, out));
  EXPECT_FALSE(heap_.TakeForFragment(0x11, 3, out));
  EXPECT_EQ(heap_.Size(), 6u);

  // In order, s1's copy of index 0 is taken and s2's is passed over, then 3 and 5 bring the count
  // to three, so index 10 stays.
  EXPECT_TRUE(heap_.TakeForFragment(0x12, 3, out));
  GarbageHeap::Holders expected{};
  expected[0] = s1;
  expected[3] = s3;
  expected[5] = s1;
  EXPECT_EQ(out, expected);
  using Entry = std::pair<uint64_t, Server const*>;
  EXPECT_EQ(Entries(), (std::vector<Entry>{{0x120, s2}, {0x12A, s2}, {0x130, s1}}));
  EXPECT_EQ(heap_.ServersOfFragment(0x12), (std::set<Server const*>{s2}));
  EXPECT_EQ(heap_.ServersOfFragment(0x13), (std::set<Server const*>{s1}));
  EXPECT_TRUE(heap_.ServersOfFragment(0x14).empty());
}

TEST_F(GarbageHeapTest, PairsAreKeptOnceAndTakenBackOrForgotten) {
  Server const *s1 = &s_[0], *s2 = &s_[1];
  // The server with the higher address goes in first, so the TakeChunk below shows that address
  // decides and not the order of drops.
  heap_.Drop(0x50, s2);
  heap_.Drop(0x50, s1);
  heap_.Drop(0x50, s1);
  heap_.Drop(0x61, s2);
  EXPECT_EQ(heap_.Size(), 3u);
  EXPECT_TRUE(heap_.Contains(0x50, s2));
  EXPECT_FALSE(heap_.Contains(0x61, s1));

  EXPECT_EQ(heap_.TakeChunk(0x50), s1);  // the first in the heap's order
  EXPECT_TRUE(heap_.Contains(0x50, s2));
  EXPECT_EQ(heap_.TakeChunk(0x51), nullptr);

  heap_.Erase(0x61, s1);  // absent: nothing happens
  EXPECT_EQ(heap_.Size(), 2u);
  // A server without entries: the table is rebuilt but keeps both pairs.
  heap_.ForgetServer(&s_[2]);
  EXPECT_EQ(heap_.Size(), 2u);
  heap_.ForgetServer(s2);
  EXPECT_EQ(heap_.Size(), 0u);

  heap_.Drop(1, s1);
  heap_.Clear();
  EXPECT_EQ(heap_.Size(), 0u);
}

TEST_F(GarbageHeapTest, ForEachMayRemoveTheVisitedEntry) {
  for (uint64_t chunk = 1; chunk <= 6; ++chunk) heap_.Drop(chunk, &s_[chunk % 2]);
  std::vector<uint64_t> visited;
  heap_.ForEach([&](uint64_t chunk, Server const* server) {
    visited.push_back(chunk);
    // Even chunks are on s_[0]. Erasing during the walk is possible because ForEach goes through a
    // copy of the keys.
    if (chunk % 2 == 0) heap_.Erase(chunk, server);
  });
  EXPECT_EQ(visited, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(heap_.Size(), 3u);
  EXPECT_FALSE(heap_.Contains(2, &s_[0]));
}

TEST_F(GarbageHeapTest, ChunksFallDueBetweenTheDelayAndOneAndAHalfTimesIt) {
  constexpr uint64_t kChunks = 500;
  for (uint64_t chunk = 0; chunk < kChunks; ++chunk) heap_.Drop(chunk, &s_[chunk % 3]);
  // A second drop of a pair keeps its first time.
  now_ns = 2 * kHour;
  // Chunk 7 is already on s_[1]. Were it re-timed to 2 h or later, it would first fall due at 3 h
  // and break the bound on latest.
  heap_.Drop(7, &s_[1]);
  now_ns = 0;

  std::map<uint64_t, int64_t> first_batch;  // chunk -> time of its first batch
  std::map<uint64_t, int64_t> second_batch;
  // A first batch comes by 90 min and the second at most 90 min after it, so 180 min is enough to
  // see both for every chunk; one more step is spare.
  for (now_ns = 0; now_ns <= 3 * kHour + kMinute; now_ns += kMinute) {
    GarbageHeap::Batches batches;
    const int64_t wait = heap_.Collect(batches);
    EXPECT_GE(wait, GarbageHeap::kMinimumWait);
    EXPECT_LE(wait, kHour);
    for (auto const& [server, chunks] : batches) {
      for (uint64_t chunk : chunks) {
        EXPECT_EQ(server, &s_[chunk % 3]);
        auto& seen = first_batch.count(chunk) == 0 ? first_batch : second_batch;
        // A chunk with two very small jitters may come a third time near the end; emplace then
        // keeps the time of the second.
        seen.emplace(chunk, now_ns);
      }
    }
  }
  // Stops the test here if nothing was collected, since the next line reads the first element.
  ASSERT_EQ(first_batch.size(), kChunks);
  int64_t earliest = first_batch.begin()->second, latest = earliest;
  for (auto const& [chunk, time] : first_batch) {
    earliest = std::min(earliest, time);
    latest = std::max(latest, time);
    // A request re-times the entry: the next one follows within the same range.
    ASSERT_EQ(second_batch.count(chunk), 1u);
    EXPECT_GE(second_batch[chunk] - time, kHour);
    // The extra minute allows for the clock's step: an entry is noticed at the first run at or
    // after its due time.
    EXPECT_LE(second_batch[chunk] - time, kHour + kHour / 2 + kMinute);
  }
  EXPECT_GE(earliest, kHour);
  EXPECT_LE(latest, kHour + kHour / 2 + kMinute);
  EXPECT_LT(latest - earliest, kHour / 2 + kMinute);
  EXPECT_GT(latest - earliest, kHour / 4);  // the jitter spreads them
  EXPECT_EQ(heap_.Size(), kChunks);         // requests remove nothing
}

TEST_F(GarbageHeapTest, CollectWaitsUntilTheNextDueEntryButAtLeastASecond) {
  testing::LogCapture log;
  GarbageHeap heap;
  heap.SetClock(&TestNow);
  GarbageHeap::Batches batches;
  // An empty heap returns its delay, which is the largest int64_t until one is set.
  EXPECT_EQ(heap.Collect(batches), std::numeric_limits<int64_t>::max());  // not configured
  heap.SetRemoveDelay(kHour);
  EXPECT_EQ(heap.Collect(batches), kHour);

  // Dropping and erasing this pair uses up one draw, so the entry under test gets the second.
  heap.Drop(0x99, &s_[1]);  // the engine's first draws are small
  heap.Erase(0x99, &s_[1]);
  heap.Drop(0x10, &s_[0]);
  EXPECT_EQ(heap.Collect(batches), kHour);  // due the delay and its jitter after the drop
  now_ns = kHour;
  // At 1 h the limit is 0 and the entry's time is its jitter, so the returned wait is the jitter
  // itself.
  const int64_t jitter = heap.Collect(batches);
  // A jitter of a second or less would be hidden by the minimum wait.
  ASSERT_GT(jitter, kSecond);
  ASSERT_LE(jitter, kHour / 2);
  const int64_t due = kHour + jitter;
  // 200 ms before the due time the wait is raised to 1 s, and 10 min before it is returned
  // unchanged. The due moment comes last because that run re-times the entry, and the wait is then
  // the full delay.
  for (auto [before, wait] : std::vector<std::pair<int64_t, int64_t>>{
           {200'000'000, kSecond}, {10 * kMinute, 10 * kMinute}, {0, kHour}}) {
    now_ns = due - before;
    EXPECT_EQ(heap.Collect(batches), wait) << before;
  }
  EXPECT_EQ(batches.size(), 1u);  // the last run was due
  const std::string text = log.Text();
  EXPECT_NE(text.find("GarbageCollector: Garbage heap empty."), std::string::npos) << text;
  EXPECT_NE(text.find("Heap size: 1."), std::string::npos) << text;
}

TEST_F(GarbageHeapTest, AFragmentGoesIntoTheHeapFromItsHighestSlotDown) {
  testing::LogCapture log;
  GarbageHeap heap;
  FragmentChunks fragment(true, 4, 4, 2, 100);
  fragment.SetServer(3, &s_[1]);
  fragment.SetServer(0, &s_[0]);
  // Storing null at 5 grows the slots to six, so the walk down starts on an empty slot that it
  // must skip.
  fragment.SetServer(5, nullptr);
  fragment.PutAllIntoGarbage(0x12, heap);
  EXPECT_EQ(heap.Size(), 2u);
  EXPECT_TRUE(heap.Contains(0x123, &s_[1]));
  EXPECT_TRUE(heap.Contains(0x120, &s_[0]));
  // The holders are only read, so both servers are still in their slots.
  EXPECT_EQ(fragment.CountServers(), 2);
  const std::string text = log.Text();
  // The heap sorts its entries, so the order of the drops shows only in the log.
  const size_t third = text.find("Drop chunk 0x123 in garbage heap. Server: s2:2.");
  const size_t first = text.find("Drop chunk 0x120 in garbage heap. Server: s1:1.");
  ASSERT_NE(third, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(third, first);
}

// The heap against an ordered set of pairs, through growth, removals and
// shrinking, with many fragments sharing probe runs.
TEST_F(GarbageHeapTest, KeepsThePairsOfAnOrderedModel) {
  std::set<std::pair<uint64_t, Server const*>> model;
  std::mt19937_64 random(22);
  // 300 fragments with 16 indexes on 3 servers give 14400 possible pairs, few enough for repeated
  // drops and for erases that hit.
  auto chunk_of = [&] { return ((random() % 300) << 4) | (random() % 16); };
  for (int step = 0; step < 30000; ++step) {
    Server const* server = &s_[random() % 3];
    const uint64_t chunk = chunk_of();
    // Three cases in eight drop and two erase, so the table tends to fill despite the removals.
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        heap_.Drop(chunk, server);
        model.emplace(chunk, server);
        break;
      case 3:
      case 4:
        heap_.Erase(chunk, server);
        model.erase({chunk, server});
        break;
      case 5: {
        Server const* taken = heap_.TakeChunk(chunk);
        // The null server sorts before the real ones, so this finds the chunk's first pair, or a
        // later chunk when it has none.
        const auto first = model.lower_bound({chunk, nullptr});
        if (first == model.end() || first->first != chunk) {
          ASSERT_EQ(taken, nullptr);
        } else {
          ASSERT_EQ(taken, first->second);
          model.erase(first);
        }
        break;
      }
      case 6: {
        const uint64_t fragment = chunk >> 4;
        GarbageHeap::Holders out{};
        const uint8_t wanted = static_cast<uint8_t>(random() % 5);
        heap_.TakeForFragment(fragment, wanted, out);
        // Repeats the rule of TakeForFragment on the model: ascending order, one server per index,
        // at most wanted chunks.
        unsigned next = 0, remaining = wanted;
        for (auto entry = model.lower_bound({fragment << 4, nullptr});
             entry != model.end() && (entry->first >> 4) == fragment && remaining > 0;) {
          const unsigned index = entry->first & 15;
          if (index < next) {
            ++entry;
            continue;
          }
          ASSERT_EQ(out[index], entry->second);
          // erase returns the following pair, so the loop header has no increment of its own.
          entry = model.erase(entry);
          next = index + 1;
          --remaining;
        }
        break;
      }
      default:
        // One step in 400 on average, about 75 in the run; each removes all pairs of one server at
        // once and forces a rebuild.
        if (random() % 50 == 0) {
          heap_.ForgetServer(server);
          std::erase_if(model, [&](auto const& entry) { return entry.second == server; });
        }
        break;
    }
    // Compared after each step, so a failure names the first operation at which heap and model
    // differ.
    ASSERT_EQ(heap_.Size(), model.size()) << step;
    ASSERT_EQ(heap_.Contains(chunk, server), model.count({chunk, server}) == 1) << step;
  }
  using Entry = std::pair<uint64_t, Server const*>;
  EXPECT_EQ(Entries(), std::vector<Entry>(model.begin(), model.end()));
}

TEST_F(GarbageHeapTest, FarTimesSaturateInsteadOfWrapping) {
  // Before any delay is set the jitter range is the whole positive range.
  GarbageHeap heap;
  heap.SetClock(&TestNow);
  // One second below the maximum, so adding nearly any jitter would overflow; the times stop at
  // the maximum instead.
  now_ns = std::numeric_limits<int64_t>::max() - kSecond;
  for (uint64_t chunk = 0; chunk < 20; ++chunk) heap.Drop(chunk, &s_[0]);
  GarbageHeap::Batches batches;
  EXPECT_EQ(heap.Collect(batches), std::numeric_limits<int64_t>::max());
  heap.SetRemoveDelay(kHour);
  // The limit is now an hour before the present and the entries lie at or after the present, so
  // the wait stays one hour.
  EXPECT_EQ(heap.Collect(batches), kHour);
  EXPECT_TRUE(batches.empty());
  // Going back an hour from here would pass the minimum. A limit wrapped round to a large positive
  // number could make the entries due, whereas the saturated one leaves them waiting.
  now_ns = std::numeric_limits<int64_t>::min() + kSecond;
  EXPECT_EQ(heap.Collect(batches), kHour);
  EXPECT_TRUE(batches.empty());
}

}  // namespace
}  // namespace Vardent
