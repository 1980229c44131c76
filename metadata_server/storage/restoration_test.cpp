// Restoration dispatch on records made directly, alone and as the tolerance
// monitor drives it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "metadata_server/storage/storage_requests_test_util.h"

namespace Vardent {
namespace {

using testing::SentRequest;

constexpr int64_t kSecond = 1'000'000'000;

// Nanoseconds read by the tolerance monitor through TestNow. The tests move it by hand, so delays
// fall due without waiting; being global, it is reset for each test.
int64_t now_ns = 0;
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(now_ns)); }

// Drives RestoreChunk directly and inspects the requests it would send: Take hands over those
// captured so far, and a test ends one itself by calling its done callback, so the counters change
// only at chosen points.
class RestorationTest : public ::testing::Test, public testing::StorageRequestsFixture {
 protected:
  RestorationTest() {
    now_ns = 0;
    // The last argument is the restoration limit per server, one unless a test configures another.
    Configure(0.5, 10, 600, 1);
    database_->GetToleranceMonitor().SetClock(&TestNow);
  }
  bool Restore(std::set<Server const*> const& excluded, std::vector<uint64_t> const& missing,
               bool force) {
    // The record map and the counters are used under the database lock, so the direct call takes
    // it as well.
    Database::Lock const lock = database_->GetLock();
    return servers_->RestoreChunk(excluded, missing, addresses_, 3, force);
  }
  // A set drops repeats, so its size tells how many different servers were asked.
  static std::set<std::string> Targets(std::vector<SentRequest> const& sent) {
    std::set<std::string> to;
    for (SentRequest const& request : sent) to.insert(request.to);
    return to;
  }

  // The empty middle entry must reach the request unchanged, since positions in the list matter.
  std::vector<std::string> const addresses_ = {"x:1", "", "y:1"};
};

TEST_F(RestorationTest, OneChunkUnlessForced) {
  Server* a = AddServer("a:1", kNodeUsable, 0);
  AddServer("b:1", kNodeUsable, 0);
  AddServer("c:1", kNodeUsable, 0);
  AddServer("d:1", kNodeUsable, 0);
  AddServer("listed:1", kNodeNoNewData, 0);  // never restores
  testing::LogCapture log;
  // Nothing missing gives false even when forced.
  EXPECT_FALSE(Restore({}, {}, true));
  EXPECT_TRUE(Take().empty());

  EXPECT_TRUE(Restore({a}, {0x11, 0x12, 0x13}, false));
  std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].to, "a:1");
  EXPECT_EQ(sent[0].kind, "restore");
  EXPECT_EQ(sent[0].k, 3);
  EXPECT_EQ(sent[0].chunks, std::vector<uint64_t>{0x11});
  EXPECT_EQ(sent[0].addresses, addresses_);

  // Within the limit of one each, the other two take one each; then only
  // force sends more: each chunk to the next server, as far as they last.
  EXPECT_TRUE(Restore({a}, {0x11, 0x12, 0x13}, false));
  EXPECT_TRUE(Restore({a}, {0x11, 0x12, 0x13}, false));
  EXPECT_EQ(Targets(Take()).size(), 2u);
  // No completion has run, so b, c and d each still have one requested restoration, and 1 < 1
  // refuses all three.
  EXPECT_FALSE(Restore({a}, {0x11, 0x12, 0x13, 0x14}, false));
  // Four chunks meet three candidates: 0x11 to 0x13 are sent, 0x14 is left over with a warning,
  // and the call still returns true.
  EXPECT_TRUE(Restore({a}, {0x11, 0x12, 0x13, 0x14}, true));
  sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Targets(sent), (std::set<std::string>{"b:1", "c:1", "d:1"}));
  for (size_t i = 0; i < sent.size(); ++i) {
    // Servers come in random order but chunks keep theirs, so request i carries 0x11 + i whoever
    // receives it.
    EXPECT_EQ(sent[i].chunks, std::vector<uint64_t>{0x11 + i});
  }
  // Two chunks, four candidates: two requests.
  EXPECT_TRUE(Restore({}, {0x21, 0x22}, true));
  EXPECT_EQ(Take().size(), 2u);

  const std::string text = log.Text();
  EXPECT_NE(text.find("Can't restore all chunks - no more free servers available."),
            std::string::npos);
  // This comes from listed:1, whose state stops it even in the forced calls.
  EXPECT_NE(text.find("Restoration restricted because server state is 2."), std::string::npos);
  EXPECT_NE(text.find("Chunk 0x11 restore request sent to server "), std::string::npos);
}

TEST_F(RestorationTest, AFailedSendPassesTheChunkOn) {
  AddServer("a:1", kNodeUsable, 0);
  AddServer("b:1", kNodeUsable, 0);
  refused_ = {"b:1"};
  testing::LogCapture log;
  // Force is needed here: a:1 has a limit of one and no completion runs, so an unforced second
  // round would find it full.
  for (int i = 0; i < 4; ++i) {  // whichever comes first in the shuffle
    EXPECT_TRUE(Restore({}, {0x11}, true));
    const std::vector<SentRequest> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, "a:1");
  }
  // With both refused, each candidate is tried whatever the order, so the log is sure to name b:1.
  refused_ = {"a:1", "b:1"};
  EXPECT_FALSE(Restore({}, {0x11}, true));
  const std::string text = log.Text();
  EXPECT_NE(text.find("on try send restore chunk 0x11 request to server b:1."), std::string::npos);
  EXPECT_NE(text.find("Can't restore all chunks - no more free servers available."),
            std::string::npos);
}

TEST_F(RestorationTest, CompletionsCorrectTheCountersOfRegisteredRecords) {
  Server* a = AddServer("a:1", kNodeUsable, 0);
  // The new limit must reach the record that already exists, or the second request below would be
  // refused.
  Configure(0.5, 10, 600, 2);
  EXPECT_TRUE(Restore({}, {0x11}, false));
  EXPECT_TRUE(Restore({}, {0x12}, false));
  EXPECT_FALSE(Restore({}, {0x13}, false));  // the limit of two
  std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(a->GetRestorations().requested, 2u);
  sent[0].done(Error());
  sent[1].done(VARDENT_ERROR(0x980190, "test", __LINE__, "Restore", "Peer disconnected."));
  // Both completions release their request, 2 to 0, but only the successful one becomes confirmed.
  EXPECT_EQ(a->GetRestorations().requested, 0u);
  EXPECT_EQ(a->GetRestorations().confirmed, 1u);

  // A record replaced meanwhile: its completion changes nothing.
  EXPECT_TRUE(Restore({}, {0x14}, false));
  sent = Take();
  {
    Database::Lock const lock = database_->GetLock();
    servers_->RemoveAllServers();
  }
  // Same address, new record: the completion looks its record up by id, so the old request must
  // not touch these counters. A wrong match would take requested below zero.
  Server* again = AddServer("a:1", kNodeUsable, 0);
  sent.at(0).done(Error());
  EXPECT_EQ(again->GetRestorations().requested, 0u);
  EXPECT_EQ(again->GetRestorations().confirmed, 0u);
}

TEST_F(RestorationTest, TheToleranceMonitorExcludesHoldersAndGarbageHolders) {
  database_->GetToleranceMonitor().SetDelays({2 * kSecond});  // 1, 2, 2 ... s
  database_->MakeFragment(5, true, 4, 2, 4, 100);             // N 4, K 2
  Server* a = AddServer("a:1", kNodeUsable, 0, {5}, 0);
  AddServer("b:1", kNodeUsable, 0, {5}, 1);
  Server* c = AddServer("c:1", kNodeUsable, 0);
  AddServer("d:1", kNodeUsable, 0);
  AddServer("e:1", kNodeUsable, 0);
  {
    Database::Lock const lock = database_->GetLock();
    // Now c:1 holds no chunk that counts for fragment 5 but still has a copy on disk, so it must
    // not be chosen either.
    database_->DropChunks({0x53}, c);  // a spare copy awaiting deletion
  }
  FragmentChunks const& entry = *database_->FindFragment(5);
  ToleranceMonitor& monitor = database_->GetToleranceMonitor();
  int8_t priority = 0;
  int64_t time = 0;
  ASSERT_TRUE(monitor.GetMark(entry, priority, time));
  EXPECT_EQ(priority, 1);

  // Priority 1 has a delay of two seconds, so the fragment falls due exactly now.
  now_ns = 2 * kSecond;
  {
    Database::Lock const lock = database_->GetLock();
    EXPECT_EQ(monitor.Process(), 100'000'000);
  }
  std::vector<SentRequest> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  // a:1 and b:1 hold chunks and c:1 holds garbage, which leaves two servers.
  EXPECT_TRUE(sent[0].to == "d:1" || sent[0].to == "e:1") << sent[0].to;
  EXPECT_EQ(sent[0].chunks, std::vector<uint64_t>{0x52});  // the first missing index
  EXPECT_EQ(sent[0].k, 2);
  // Sixteen slots by chunk index, with an empty string where no server holds the chunk.
  std::vector<std::string> holders(16);
  holders[0] = "a:1";
  holders[1] = "b:1";
  EXPECT_EQ(sent[0].addresses, holders);

  // A client's request when every free server is at its limit: forced, one
  // chunk per free server, and the attempt's time is kept.
  Configure(0.5, 10, 600, 0);
  now_ns = 4 * kSecond;
  database_->RestoreFragment(5);
  sent = Take();
  // Indexes 2 and 3 are missing and two servers are free, so each gets one chunk.
  EXPECT_EQ(Targets(sent), (std::set<std::string>{"d:1", "e:1"}));
  ASSERT_TRUE(monitor.GetMark(entry, priority, time));
  EXPECT_EQ(priority, 1);
  EXPECT_EQ(time, 4 * kSecond);
  (void)a;
}

}  // namespace
}  // namespace Vardent
