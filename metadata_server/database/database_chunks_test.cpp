// Chunk locations and the garbage collection task, observed through the
// storage request seam.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/thread_pool.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/ss_requests.h"
#include "ssl/security_test_util.h"
#include "ssl/universal_certificates_manager.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {
namespace {

using testing::ServiceSection;

// Both constants count nanoseconds: TestNow feeds now_ns to Clock::duration as raw ticks, so an
// hour is 3,600,000,000,000.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;

// Read by the pool's garbage runs while a test moves it on.
std::atomic<int64_t> now_ns{0};
// SetClock takes this as a plain function without state, which is why the time sits in a global; a
// test that needs a known start has to reset now_ns itself.
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(now_ns.load())); }

// One request handed to the seam.
struct Sent {
  std::string to;
  std::string kind;    // "move" or "delete"
  std::string naming;  // the victim's address of a move
  std::vector<uint64_t> chunks;
};

// Records every request and completes it at once with `result`; with
// `refuse` the hand-over throws as a stopped connection manager does.
class FakeSender {
 public:
  // The lambda keeps `this` and reads refuse and result at every call, so a test can change them
  // after the installation. The sender belongs to one Database, so a test that builds a new one
  // has to install it again.
  void Install(Database& database) {
    database.SetStorageRequestSender([this](std::string const& address,
                                            std::shared_ptr<BasicRequest> request,
                                            std::function<void(Error const&)> completion) {
      if (refuse) {
        VARDENT_THROW(0x980009, "test", __LINE__, "Send", "Connection manager stopped.");
      }
      // A request of neither type below is still recorded, with an empty kind, so it shows up in
      // the tests that count requests.
      Sent sent{address, "", "", {}};
      if (auto* move = dynamic_cast<SsRequests::MoveChunks*>(request.get())) {
        sent = {address, "move", move->sourceAddress, move->chunkIds};
      } else if (auto* del = dynamic_cast<SsRequests::DeleteChunks*>(request.get())) {
        sent = {address, "delete", "", del->chunkIds};
      }
      {
        // The lock covers only the append and is released before the completion runs, so a
        // completion that sent another request could enter the sender again without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(sent);
      }
      // The completion runs on the caller's thread before the sender returns. Tests can therefore
      // call Take() right after the triggering call, without waiting.
      completion(result);
    });
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange leaves the record empty, so each Take() returns just the requests made since
    // the one before.
    return std::exchange(sent_, {});
  }
  bool refuse = false;
  Error result;

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

class DatabaseChunksTest : public ::testing::Test {
 protected:
  // Time starts at 0 with a delay of one hour, so an entry dropped at once is overdue when a test
  // sets the time to 2 * kHour. The members are built by their own initializers before this body
  // uses them.
  DatabaseChunksTest() {
    now_ns = 0;
    database_->GetGarbageHeap().SetClock(&TestNow);
    database_->GetToleranceMonitor().SetClock(&TestNow);
    database_->GetGarbageHeap().SetRemoveDelay(kHour);
    sender_.Install(*database_);
    s1_ = servers_->AddServer("s1:1");
    s2_ = servers_->AddServer("s2:2");
  }
  // The pool is stopped while the database and the servers still exist. Members are destroyed in
  // reverse order, so without this the pool, declared first, would outlive the database its
  // garbage task works on. Tests that never call StartPool() leave it null.
  ~DatabaseChunksTest() override {
    if (pool_) pool_->Stop();
  }
  // The thread pool that takes the garbage task's next run.
  void StartPool() {
    pool_ = std::make_unique<ThreadPool>();
    pool_->LoadConfiguration(*ServiceSection("<ThreadCount>1</ThreadCount>"));
    pool_->Start();
  }
  bool InHeap(uint64_t chunk, Server const* server) {
    return database_->GetGarbageHeap().Contains(chunk, server);
  }
  // FindFragment returns null for an id outside the index and the result is dereferenced
  // unchecked, so call this just for fragments made before.
  FragmentChunks& Fragment(uint64_t id) { return *database_->FindFragment(id); }

  std::unique_ptr<ThreadPool> pool_;
  // Declared before the database so that it is destroyed after it: the slots and heap entries hold
  // plain Server pointers that the monitor hands out.
  std::unique_ptr<ServersMonitor> servers_ = std::make_unique<ServersMonitor>();
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  FakeSender sender_;
  Server const* s1_;
  Server const* s2_;
};

// Each row sets up one state, lets s2 report the chunk and then checks four results: the slot's
// holder, the heap entries of both servers, the returned flag and the move request. In the
// duplicate rows s1 is the previous holder.
TEST_F(DatabaseChunksTest, PlaceChunk) {
  enum Holder { kNone, kS1, kS2 };
  struct Case {
    const char* name;
    bool known;         // fragment 5 in the index, wanting 4 chunks
    int held;           // slots 0.. held by s1 before (chunk index 7 excluded)
    Holder slotBefore;  // holder of the reported chunk's slot
    uint8_t index;      // the reported chunk's index
    bool previousInHeap;
    bool alternationSet;  // the bit before the report
    bool fromGarbage;
    Holder slotAfter;
    bool reportedInHeap;  // s2's copy in the heap after
    bool previousInHeapAfter;
    bool flagAfter;
    Holder moveTo;  // keeper sent MoveChunks naming the other one
  };
  // The fragment wants 4 chunks, so index 5 is surplus with slots 0 to 3 held but fills a need
  // with three held. In "duplicate, bit to 0" the bit starts at 1 and flips to 0, so s2 takes the
  // slot from s1, s1's copy enters the heap and s2 is sent a move naming s1.
  const Case cases[] = {
      {"unknown fragment", false, 0, kNone, 1, false, false, false, kNone, true, false, false,
       kNone},
      {"unknown fragment offered", false, 0, kNone, 1, false, false, true, kNone, true, false, true,
       kNone},
      {"surplus index", true, 4, kNone, 5, false, false, false, kNone, true, false, false, kNone},
      {"surplus offered", true, 4, kNone, 5, false, false, true, kNone, true, false, true, kNone},
      {"high index while lacking", true, 3, kNone, 5, false, false, false, kS2, false, false, false,
       kNone},
      {"empty slot", true, 0, kNone, 1, false, false, false, kS2, false, false, false, kNone},
      {"empty slot offered", true, 0, kNone, 1, false, false, true, kS2, false, false, false,
       kNone},
      {"same server", true, 0, kS2, 1, false, false, false, kS2, false, false, false, kNone},
      {"same server offered", true, 0, kS2, 1, false, false, true, kS2, true, false, false, kNone},
      {"held surplus index", true, 4, kS2, 5, false, false, false, kS2, false, false, false, kNone},
      {"held surplus offered", true, 4, kS2, 5, false, false, true, kS2, true, false, false, kNone},
      {"duplicate, bit to 1", true, 0, kS1, 1, false, false, false, kS1, true, false, false, kS1},
      {"duplicate, bit to 0", true, 0, kS1, 1, false, true, false, kS2, false, true, false, kS2},
      {"duplicate, previous in heap", true, 0, kS1, 1, true, false, false, kS2, false, true, false,
       kS2},
      {"duplicate offered", true, 0, kS1, 1, false, true, true, kS1, true, false, false, kS1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per row is needed because the alternation bit outlives a single report and
    // would carry over into the next row. The database goes before the monitor whose servers it
    // points to.
    database_.reset();
    servers_.reset();
    database_ = std::make_unique<Database>();
    servers_ = std::make_unique<ServersMonitor>();
    database_->GetGarbageHeap().SetRemoveDelay(kHour);
    sender_.Install(*database_);
    s1_ = servers_->AddServer("s1:1");
    s2_ = servers_->AddServer("s2:2");
    // A chunk id carries the fragment id above the low four bits and the index within them:
    // fragment 5 with index 1 gives 0x51.
    const uint64_t chunk = (5 << 4) | c.index;
    if (c.known) {
      database_->MakeFragment(5, true, 4, 2, 4, 100);
      // Should a held slot coincide with the reported one, slot 15 is filled instead. The number
      // of held slots stays as the row says, and slotBefore alone decides who holds the reported
      // slot.
      for (int i = 0; i < c.held; ++i) Fragment(5).SetServer(i == c.index ? 15 : i, s1_);
    }
    // Writing the slot directly, not through AddChunk, keeps the setup from counting as a report.
    if (c.slotBefore != kNone) Fragment(5).SetServer(c.index, c.slotBefore == kS1 ? s1_ : s2_);
    // The bit belongs to the database and not to a fragment, so fragment 6 can set it for fragment
    // 5. s1 fills slot 0, s2's duplicate flips the bit to 1 and lands in the heap, removing s1
    // rescues s2's copy, and removing s2 empties both slot and heap.
    if (c.alternationSet) {  // one throw-away duplicate sets the bit
      database_->MakeFragment(6, true, 1, 1, 1, 1);
      database_->AddChunk(6 << 4, s1_);
      database_->AddChunk(6 << 4, s2_);
      database_->RemoveChunk(6 << 4, s1_);
      database_->RemoveChunk(6 << 4, s2_);
    }
    if (c.previousInHeap) database_->GetGarbageHeap().Drop(chunk, s1_);
    if (c.fromGarbage) database_->GetGarbageHeap().Drop(chunk, s2_);
    // Discards the move request that the throw-away duplicate caused, so that the check below sees
    // just the reported chunk's.
    sender_.Take();
    // The flag goes both ways: in, it says that the copy was offered from the heap; out, it is
    // true in the table only where an offered copy has an unknown fragment or a surplus index.
    bool flag = c.fromGarbage;
    database_->PlaceChunk(chunk, s2_, flag);

    // Without fragment 5 in the index, Fragment(5) would dereference null, so the unknown rows
    // compare against a null holder.
    const Server* after = c.known ? Fragment(5).GetServer(c.index) : nullptr;
    EXPECT_EQ(after, c.slotAfter == kNone ? nullptr : c.slotAfter == kS1 ? s1_ : s2_);
    EXPECT_EQ(InHeap(chunk, s2_), c.reportedInHeap);
    EXPECT_EQ(InHeap(chunk, s1_), c.previousInHeapAfter);
    EXPECT_EQ(flag, c.flagAfter);
    const auto sent = sender_.Take();
    if (c.moveTo == kNone) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].kind, "move");
      EXPECT_EQ(sent[0].to, c.moveTo == kS1 ? "s1:1" : "s2:2");
      EXPECT_EQ(sent[0].naming, c.moveTo == kS1 ? "s2:2" : "s1:1");
      EXPECT_EQ(sent[0].chunks, std::vector<uint64_t>{chunk});
    }
  }
}

TEST_F(DatabaseChunksTest, DuplicatesAlternateAndAFailedMoveStillQueuesTheVictim) {
  database_->MakeFragment(5, true, 2, 1, 2, 100);
  database_->AddChunk(0x50, s1_);
  database_->AddChunk(0x50, s2_);  // bit 1: the previous holder stays
  EXPECT_EQ(Fragment(5).GetServer(0), s1_);
  // The first duplicate queued s2's copy. Clearing it lets the next report start from an empty
  // heap.
  database_->GetGarbageHeap().Clear();
  // The hand-over throws inside the next AddChunk. An exception that got out would fail the test,
  // so this also checks that the slot change and s1's heap entry survive a move that was never
  // sent.
  sender_.refuse = true;
  database_->AddChunk(0x50, s2_);  // bit 0: the new one stays
  EXPECT_EQ(Fragment(5).GetServer(0), s2_);
  EXPECT_TRUE(InHeap(0x50, s1_));
}

// Three removals in turn: the holder while a spare copy waits in the heap, a server that has just
// a heap entry, and the last holder. The empty heap after the first shows that a rescued copy
// leaves it on becoming the holder.
TEST_F(DatabaseChunksTest, RemoveChunk) {
  database_->MakeFragment(5, true, 2, 1, 2, 100);
  database_->AddChunk(0x50, s1_);
  database_->GetGarbageHeap().Drop(0x50, s2_);
  database_->RemoveChunk(0x50, s1_);  // the spare copy is rescued
  EXPECT_EQ(Fragment(5).GetServer(0), s2_);
  EXPECT_EQ(database_->GetGarbageHeap().Size(), 0u);

  database_->GetGarbageHeap().Drop(0x50, s1_);
  database_->RemoveChunk(0x50, s1_);  // not the holder: only its heap entry goes
  EXPECT_EQ(Fragment(5).GetServer(0), s2_);
  EXPECT_EQ(database_->GetGarbageHeap().Size(), 0u);

  database_->RemoveChunk(0x50, s2_);  // nothing to rescue
  EXPECT_EQ(Fragment(5).GetServer(0), nullptr);
  int8_t priority = 0;
  int64_t time = 0;
  // GetMark reports whether the fragment is marked at all, hence the ASSERT: priority and time
  // mean something only after it returned true.
  ASSERT_TRUE(database_->GetToleranceMonitor().GetMark(Fragment(5), priority, time));
  EXPECT_EQ(priority, -1);  // nothing left to rebuild it from
}

TEST_F(DatabaseChunksTest, UpdateChunksForServerAndRestoreFragment) {
  database_->MakeFragment(5, true, 3, 1, 3, 100);
  // The third pair names an address that was never added as a server. The batch has to get past it
  // and still place the other two.
  database_->UpdateChunksForServer({{"s1:1", 0x50}, {"s2:2", 0x51}, {"none:3", 0x52}});
  EXPECT_EQ(Fragment(5).GetServer(0), s1_);
  EXPECT_EQ(Fragment(5).GetServer(1), s2_);
  int8_t priority = 0;
  int64_t time = 0;
  ASSERT_TRUE(database_->GetToleranceMonitor().GetMark(Fragment(5), priority, time));
  EXPECT_EQ(priority, 2);
  database_->RestoreFragment(5);  // tried too recently: the most urgent from now on
  database_->RestoreFragment(7);  // unknown: only logged
  ASSERT_TRUE(database_->GetToleranceMonitor().GetMark(Fragment(5), priority, time));
  EXPECT_EQ(priority, 0);
}

// Runs are cut into requests of at most 1024 ids per server, with the remainder last: 3000 gives
// 1024, 1024 and 952, while exactly 1024 gives one request and no empty second one.
TEST_F(DatabaseChunksTest, GarbageRunsSplitRequestsLastIdsFirst) {
  StartPool();
  struct Case {
    size_t count;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {{3000, {1024, 1024, 952}}, {1024, {1024}}, {1025, {1024, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Sending leaves the entries in the heap, so those of the previous row would otherwise be
    // counted again. The clock goes back to 0 before the drops, which makes the entries two hours
    // old at the run.
    database_->GetGarbageHeap().Clear();
    now_ns = 0;
    // No fragment is made in this test, so the run finds no use for these chunks and has to
    // request the deletion of each.
    for (uint64_t i = 0; i < c.count; ++i) database_->GetGarbageHeap().Drop(0x1000 + i, s1_);
    database_->GetGarbageHeap().Drop(0x10, s2_);
    now_ns = 2 * kHour;
    database_->CollectGarbage();
    std::vector<size_t> sizes;
    std::set<uint64_t> ids;
    bool sawS2 = false;
    for (const Sent& sent : sender_.Take()) {
      EXPECT_EQ(sent.kind, "delete");
      // s2's lone chunk shows that requests are split by server; it is left out of the sizes,
      // which describe s1's requests.
      if (sent.to == "s2:2") {
        sawS2 = true;
        continue;
      }
      sizes.push_back(sent.chunks.size());
      ids.insert(sent.chunks.begin(), sent.chunks.end());
    }
    EXPECT_TRUE(sawS2);
    EXPECT_EQ(sizes, c.sizes);
    // The sizes add up to the count, so as many distinct ids mean that no chunk was lost or sent
    // twice.
    EXPECT_EQ(ids.size(), c.count);
    EXPECT_EQ(database_->GetGarbageHeap().Size(), c.count + 1);  // sending removes nothing
  }
}

// Covers two ways to fail: the sender throws at the hand-over, and later the request is handed
// over but completes with an error. Each has its own log message, and both are looked up at the
// end.
TEST_F(DatabaseChunksTest, GarbageRunFailuresLeaveTheEntries) {
  StartPool();
  testing::LogCapture log;
  Server const* empty = servers_->AddServer("");
  database_->GetGarbageHeap().Drop(0x10, s1_);
  database_->GetGarbageHeap().Drop(0x20, empty);
  now_ns = 2 * kHour;
  sender_.refuse = true;
  database_->CollectGarbage();
  // A refusing sender throws before it records, so an empty record alone doesn't show that nothing
  // was tried; the log text checked below does.
  EXPECT_TRUE(sender_.Take().empty());
  EXPECT_EQ(database_->GetGarbageHeap().Size(), 2u);

  // Due again between the delay and 1.5 times it.
  sender_.refuse = false;
  sender_.result = VARDENT_ERROR(0x980190, "test", __LINE__, "Send", "Peer disconnected.");
  // The failed run was at 2 h. This is 3 h less one nanosecond, just short of a full delay after
  // it, so nothing may be due.
  now_ns += kHour - 1;
  database_->CollectGarbage();
  EXPECT_TRUE(sender_.Take().empty());
  // Brings the time to exactly 3.5 h, that is 1.5 delays after the failed run. Whatever point of
  // the range was picked for the retry, it has come.
  now_ns += kHour / 2 + 1;
  database_->CollectGarbage();
  const auto sent = sender_.Take();
  ASSERT_EQ(sent.size(), 1u);  // the empty address sends nothing
  EXPECT_EQ(sent[0].to, "s1:1");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Failed to send delete chunks request to server s1:1 with error: {"),
            std::string::npos);
  EXPECT_NE(text.find("Failed to delete chunks from server s1:1. Error: {"), std::string::npos);
}

TEST_F(DatabaseChunksTest, GarbageRunKeepsChunksThatBecameUseful) {
  StartPool();
  database_->MakeFragment(5, true, 2, 1, 2, 100);
  database_->GetGarbageHeap().Drop(0x50, s1_);  // its slot is empty: s1 becomes the holder
  database_->AddChunk(0x51, s2_);
  database_->GetGarbageHeap().Drop(0x51, s2_);  // already held by s2: kept, entry stays
  database_->GetGarbageHeap().Drop(0x60, s2_);  // no fragment: deleted
  now_ns = 2 * kHour;
  database_->CollectGarbage();
  const auto sent = sender_.Take();
  // One request in all means that s1 got none: its only chunk became useful, so no delete request,
  // not even an empty one, may go out.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunks, std::vector<uint64_t>{0x60});
  EXPECT_EQ(Fragment(5).GetServer(0), s1_);
  // The two kept chunks differ in the heap: a copy that fills an empty slot loses its entry, while
  // one that its server already held stays queued.
  EXPECT_FALSE(InHeap(0x50, s1_));
  EXPECT_TRUE(InHeap(0x51, s2_));
}

// No delete request ever names a chunk whose slot the named server holds
// at the time of the run.
TEST_F(DatabaseChunksTest, GarbageRunsNeverDeleteAHeldChunk) {
  StartPool();
  std::vector<Server const*> servers{s1_, s2_, servers_->AddServer("s3:3"),
                                     servers_->AddServer("s4:4")};
  // Fragments 1 to 8 exist, but the steps name 1 to 10 and indexes 0 to 5 where three chunks are
  // wanted, so unknown fragments and surplus chunks occur along with duplicates.
  for (uint64_t f = 1; f <= 8; ++f) database_->MakeFragment(f, true, 3, 2, 3, 100);
  // The fixed seed repeats the same steps on each run of one build, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  for (int step = 0; step < 3000; ++step) {
    const uint64_t chunk = ((random() % 10 + 1) << 4) | (random() % 6);
    Server const* server = servers[random() % servers.size()];
    switch (random() % 8) {
      case 0:
        database_->RemoveChunk(chunk, server);
        break;
      case 1: {
        // Half the delay per run leaves a mix of entries that are due and entries that aren't yet.
        now_ns += kHour / 2;
        database_->CollectGarbage();
        std::map<std::string, Server const*> byAddress;
        for (Server const* s : servers) byAddress[s->GetAddress()] = s;
        // The record also holds the moves that AddChunk sent since the last run, so other kinds
        // are skipped. The slots can be compared after the run because no add or remove of this
        // loop comes in between.
        for (const Sent& sent : sender_.Take()) {
          if (sent.kind != "delete") continue;
          for (uint64_t id : sent.chunks) {
            FragmentChunks* entry = database_->FindFragment(id >> 4);
            if (entry != nullptr) {
              ASSERT_NE(entry->GetServer(id & 15), byAddress[sent.to]) << std::hex << id;
            }
          }
        }
        break;
      }
      default:
        database_->AddChunk(chunk, server);
    }
  }
}

// A storage server of the test's own: decodes every DeleteChunks it gets
// (type and invoke id, a uint32 count, the ids as uint64, all
// little-endian) and answers success, one thread per connection.
class DeletingServer {
 public:
  // The thread starts in the body, when all members are built and the socket is listening, since
  // Accept() and Serve() use them at once.
  DeletingServer() {
    listening_ = Network::testing::ListenOnLoopback(address_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The acceptor is joined first because it alone adds to connections_; only then can the vector
  // be walked. The listening socket is closed last, when no thread polls it any more.
  ~DeletingServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close(listening_);
  }
  const std::string& Address() const { return address_; }
  // The requests decoded so far, each its ids in order.
  std::vector<std::vector<uint64_t>> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd polled{listening_, POLLIN, 0};
      // The 20 ms limit bounds how long a set stop_ goes unnoticed, since a blocking accept()
      // would never look at it.
      if (poll(&polled, 1, 20) <= 0) continue;
      const int fd = accept(listening_, nullptr, nullptr);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Reads exactly `size` bytes, waiting while the server runs.
  bool Read(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
      pollfd polled{fd, POLLIN, 0};
      const int ready = poll(&polled, 1, 20);
      // A timeout just means another wait while the server runs. After the stop it ends the read,
      // even in the middle of a request, so the destructor's join can finish.
      if (ready == 0 && !stop_) continue;
      if (ready <= 0) return false;
      const ssize_t got = recv(fd, bytes + done, size - done, 0);
      // 0 means that the peer closed the connection and a negative value an error; both end
      // Serve()'s loop. A shorter read than asked for is normal on a stream and continues the
      // loop.
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  void Serve(int fd) {
    // The two words are the type and the invoke id. They are read straight into integers, which
    // relies on the host being little-endian like the wire format.
    uint64_t header[2];
    while (Read(fd, header, sizeof(header))) {
      EXPECT_EQ(header[0], SsRequests::DeleteChunks::kType);
      uint32_t count = 0;
      if (!Read(fd, &count, sizeof(count))) break;
      std::vector<uint64_t> ids(count);
      if (!Read(fd, ids.data(), count * sizeof(uint64_t))) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply goes out, so a request that the client sees completed is
        // already in Requests().
        requests_.push_back(std::move(ids));
      }
      char reply[12] = {};  // code 0, then the invoke id
      std::memcpy(reply + 4, &header[1], sizeof(header[1]));
      // MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end
      // the whole test process.
      send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
    }
    close(fd);
  }

  int listening_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until the join
  std::mutex mutex_;
  std::vector<std::vector<uint64_t>> requests_;  // guarded by mutex_
};

class DeleteChunksOverLoopbackTest : public Network::testing::SocketTest {};

TEST_F(DeleteChunksOverLoopbackTest, AGarbageRunReachesTheStorageServerThroughTheRunningManager) {
  // Held by pointer so that the test can destroy it before the manager stops; `storage` is valid
  // only until that reset.
  auto storage_server = std::make_unique<DeletingServer>();
  DeletingServer& storage = *storage_server;
  Ssl::UniversalCertificatesManager certificates;
  certificates.LoadConfiguration(*Ssl::testing::ServiceSection(""));
  certificates.Start();
  Ssl::UniversalConnectionManager manager;
  manager.LoadConfiguration(*Ssl::testing::ServiceSection(
      Ssl::testing::Element("ListenInterface",
                            "127.0.0.1:" + std::to_string(Network::testing::UnusedLoopbackPort())) +
      Ssl::testing::Element("KeepConnectionTime", "<Seconds>10</Seconds>") +
      Ssl::testing::Element("RequestTimeout", "<Seconds>10</Seconds>")));
  manager.Start();
  {
    ServersMonitor servers;
    Database database;  // its default sender: the running connection manager
    // now_ns is shared by the whole test program and may still hold another test's time.
    now_ns = 0;
    database.GetGarbageHeap().SetClock(&TestNow);
    database.GetGarbageHeap().SetRemoveDelay(kHour);
    Server const* server = servers.AddServer(storage.Address());
    std::set<uint64_t> dropped;
    {
      const Database::Lock lock = database.GetLock();
      for (uint64_t i = 0; i < 1500; ++i) {
        // Each i has a fragment of its own, so the 1500 ids are distinct; i = 17 gives fragment
        // 1017 with index 1, which is id 16273.
        const uint64_t chunk = ((1000 + i) << 4) | (i % 16);  // of no known fragment
        database.GetGarbageHeap().Drop(chunk, server);
        dropped.insert(chunk);
      }
    }
    now_ns = 2 * kHour;
    database.CollectGarbage();
    std::vector<std::vector<uint64_t>> requests;
    // Unlike with the fake sender, the requests arrive on the storage server's threads after
    // CollectGarbage() has returned, so the test has to wait for them.
    testing::WaitFor([&] {
      requests = storage.Requests();
      return requests.size() >= 2;
    });
    ASSERT_EQ(requests.size(), 2u);
    std::multiset<size_t> sizes;
    std::set<uint64_t> received;
    for (const auto& ids : requests) {
      sizes.insert(ids.size());
      received.insert(ids.begin(), ids.end());
    }
    // 1500 ids make one request of 1024 and one of 476. The multiset compares them in any order,
    // as each connection is served by its own thread.
    EXPECT_EQ(sizes, (std::multiset<size_t>{476, 1024}));
    EXPECT_EQ(received, dropped);
    // The kept connection ends with the server; the manager's stop waits
    // for it. The run's successor is due an hour of the heap's clock ahead.
    storage_server.reset();
    // Called inside the block, so the database and the servers still exist while the manager
    // finishes with the requests they gave it.
    manager.Stop();
  }
}

}  // namespace
}  // namespace Vardent
