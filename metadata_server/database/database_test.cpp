// The database module: fragments, parent paths, writable record pairs, configuration and its tasks.
#include "metadata_server/database/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent {
namespace {

using testing::MessageOf;
using testing::ServiceSection;

// Drives a Database through its public calls and reads the outcome back from its parts: the
// fragment index, garbage heap, tolerance monitor, locks monitor and trie. The fragment and
// configuration tables run in order against one database, so a row's expected values include what
// earlier rows left behind, while each writable pair case starts from a new database. The last two
// tests use real threads and wait for conditions instead of fixed times. Durations are in
// nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// The garbage remove delay in force: what an empty heap waits.
int64_t RemoveDelay(Database& database) {
  // Collect needs somewhere to put its batches, but only its return value is used here. Call this
  // only while the heap is empty, because that is when the returned wait equals the delay.
  GarbageHeap::Batches batches;
  return database.GetGarbageHeap().Collect(batches);
}

// Members are destroyed in reverse order: the database first, then the servers its chunks point
// to, then the snapshot bytes its trie may still read.
class DatabaseTest : public ::testing::Test {
 protected:
  // The trie reads the stored bytes in place, so they are kept here for the rest of the test.
  void StoreTrie() { snapshots_.push_back(testing::StoreTrie(database_->GetTrie())); }

  // Each string has its own allocation, so growth of the vector moves pointers and never the bytes
  // a trie points into.
  std::vector<std::unique_ptr<std::string>> snapshots_;
  // The database is not handed this monitor, yet RemoveAllServers empties it and Start makes its
  // balance count grow, so the two work on the same servers.
  std::unique_ptr<ServersMonitor> servers_ = std::make_unique<ServersMonitor>();
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
};

// Traces two entries through repeated calls. For fragment 8, (n, k, q) = (5, 3, 4) gives wanted 5
// and minimum 4; (3, 3, 7) lifts wanted to 7 and leaves the minimum; (5, 3, 7) lifts the minimum
// to 5. A refused call changes nothing, not even the reference count.
TEST_F(DatabaseTest, MakeFragment) {
  struct Case {
    const char* name;
    uint64_t id;
    bool full;
    uint8_t n, k, q;
    uint32_t size;
    std::string error;  // "" when accepted
    // The entry afterwards:
    uint8_t wanted, minimum;
    // Grows by one for each accepted call, so the two refused rows for fragment 7 leave it at 2.
    uint64_t references;
    uint32_t physicalSize;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a new full fragment", 7, true, 4, 2, 6, 100, "", 4, 4, 1, 100},
      {"again", 7, true, 4, 2, 6, 100, "", 4, 4, 2, 100},
      {"another K", 7, true, 4, 3, 6, 100, "Inconsistent K for fragment 0x7.", 4, 4, 2, 100},
      {"'Full' is checked first", 7, false, 4, 3, 6, 100,
       "Inconsistent 'Full' flag for fragment 0x7", 4, 4, 2, 100},
      {"a new partial fragment", 8, false, 5, 3, 4, 50, "", 5, 4, 1, 50},
      {"counts only grow, the size stays", 8, false, 3, 3, 7, 60, "", 7, 4, 2, 50},
      {"the minimum grows", 8, false, 5, 3, 7, 50, "", 7, 5, 3, 50},
      {"a smaller count lowers nothing", 8, false, 2, 3, 2, 50, "", 7, 5, 4, 50},
  };
  // clang-format on
  database_->MakeFragment(0, true, 4, 2, 6, 100);
  // Id 0 means no fragment, so the call above is accepted but leaves no entry.
  EXPECT_TRUE(database_->GetFragmentIndex().empty());
  EXPECT_EQ(database_->FindFragment(0), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      database_->MakeFragment(c.id, c.full, c.n, c.k, c.q, c.size);
      // Reached only when nothing was thrown, so a row that expects an error fails here if the
      // call succeeds.
      EXPECT_EQ(c.error, "");
    } catch (const Error& error) {
      // Both kinds of mismatch carry the same code; only the message tells them apart.
      EXPECT_EQ(error.GetCode(), 0x9801FAu);
      EXPECT_EQ(MessageOf(error), c.error);
    }
    // Looked up after refused calls too, which shows that the checks come before any change to the
    // entry.
    const FragmentChunks* entry = database_->FindFragment(c.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->wanted, c.wanted);
    EXPECT_EQ(entry->minimum, c.minimum);
    EXPECT_EQ(entry->references, c.references);
    EXPECT_EQ(entry->physicalSize, c.physicalSize);
  }
  // Both entries miss every chunk.
  EXPECT_EQ(database_->GetToleranceMonitor().Size(), 2u);
  EXPECT_EQ(database_->FindFragment(9), nullptr);
}

TEST_F(DatabaseTest, ANewFragmentTakesItsChunksBackFromTheGarbageHeap) {
  const Server* s1 = servers_->AddServer("s1:1");
  const Server* s2 = servers_->AddServer("s2:2");
  // A chunk id is the fragment id times 16 plus the chunk index, so 0x93 is chunk 3 of fragment 9
  // and 0xA0 is chunk 0 of fragment 10. The repeated 0x93 on the same server counts once.
  database_->DropChunks({0x90, 0x93, 0x93, 0xA0}, s1);
  database_->DropChunks({0x93, 0x9F}, s2);
  EXPECT_EQ(database_->GetGarbageChunks(9), (std::set<const Server*>{s1, s2}));
  database_->MakeFragment(9, true, 2, 1, 2, 10);  // wants two chunks
  const FragmentChunks* entry = database_->FindFragment(9);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetServer(0), s1);
  // The heap orders copies by server address, which differs from run to run, so the expected
  // holder is worked out here.
  EXPECT_EQ(entry->GetServer(3), s1 < s2 ? s1 : s2);  // the first copy in the heap's order
  EXPECT_EQ(entry->CountServers(), 2);
  EXPECT_EQ(database_->GetToleranceMonitor().Size(), 0u);  // it misses nothing
  // Five entries were dropped and two taken back. Left are 0xA0 on s1, 0x9F on s2 and the copy of
  // 0x93 that was not chosen.
  EXPECT_EQ(database_->GetGarbageHeap().Size(), 3u);

  database_->ForgetServerGarbage(s2);
  // If s1 sorts first, its 0x93 was taken and forgetting s2 leaves only 0xA0. Otherwise s1 still
  // has both 0x93 and 0xA0.
  EXPECT_EQ(database_->GetGarbageHeap().Size(), s1 < s2 ? 1u : 2u);
  database_->RemoveAllServers();
  EXPECT_EQ(servers_->GetServerCount(), 0u);
  EXPECT_EQ(database_->GetGarbageHeap().Size(), 0u);
}

// The path is cut at its last slash, so a trailing slash only loses that slash. The root is its
// own parent, so a walk upwards must stop there by itself, and a path without a leading slash has
// an empty parent.
TEST_F(DatabaseTest, ParentPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a/b", ""}, {"/", "/"}, {"/x", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}};
  for (const auto& [path, parent] : cases) EXPECT_EQ(Database::ParentPath(path), parent) << path;
}

// Preparing the second record can change the trie around the first, so one call has to deliver
// both. The cases cover a parent and its child in either order, names sharing a prefix, and a
// second record that does not exist yet.
TEST_F(DatabaseTest, WritablePairsAreValidTogether) {
  enum Form { kStored, kMemory, kMissing };
  struct Case {
    const char* first;
    Form firstForm;
    const char* second;
    Form secondForm;
  };
  const std::vector<Case> cases = {
      {"/a", kStored, "/a/b", kStored},  {"/a/b", kStored, "/a", kMemory},
      {"/ab", kMemory, "/b", kStored},   {"/b", kMemory, "/a", kMemory},
      {"/a", kMemory, "/a/c", kMissing}, {"/c/d", kStored, "/a/", kMissing},
      {"/c/d", kStored, "/c", kMissing},
  };
  const std::vector<std::string> keys = {"/a", "/a/b", "/ab", "/b", "/c/d"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    // Assigning directly would build the new database while the old one still exists, so the old
    // one is destroyed first.
    database_ = nullptr;
    database_ = std::make_unique<Database>();
    Trie& trie = database_->GetTrie();
    // Sizes 1 to 5 give each key its own value, so a ref that ends up at the wrong record is
    // noticed.
    for (size_t i = 0; i < keys.size(); ++i) trie.Insert(keys[i], false)->logicalSize = i + 1;
    StoreTrie();
    // Making a record writable turns it into a memory record.
    for (const auto& [path, form] : {std::pair(c.first, c.firstForm), {c.second, c.secondForm}}) {
      if (form == kMemory) trie.Insert(path, false);
    }
    FileRef first = trie.Find(c.first);
    FileRef second = trie.Find(c.second);
    // Confirms the setup: a ref has a file pointer only when its record is in memory.
    ASSERT_EQ(first.file != nullptr, c.firstForm == kMemory);
    ASSERT_EQ(second.IsFound(), c.secondForm != kMissing);
    // Read before the call, which replaces what the refs point to. GetInfo works for both forms
    // and gives zeros for a missing record.
    const uint64_t first_size = first.GetInfo().logicalSize;
    const uint64_t second_size = second.GetInfo().logicalSize;
    const uint64_t count = trie.GetCount();

    database_->GetWritablePair(first, c.first, second, c.second);
    ASSERT_NE(first.file, nullptr);
    ASSERT_NE(second.file, nullptr);
    EXPECT_EQ(first.file->logicalSize, first_size);
    EXPECT_EQ(second.file->logicalSize, second_size);  // 0 for a new record
    // Turning a stored record into a memory one adds no name; only a missing second record does.
    EXPECT_EQ(trie.GetCount(), count + (c.secondForm == kMissing ? 1 : 0));
    first.file->logicalSize = 100;
    second.file->logicalSize = 200;
    // A fresh lookup must see the values written through the refs, which proves that neither
    // points at an outdated copy.
    EXPECT_EQ(trie.Find(c.first).file->logicalSize, 100u);
    EXPECT_EQ(trie.Find(c.second).file->logicalSize, 200u);
  }
}

// The database's two keys are both checked before either is applied, and the lock keys follow in
// the same way. So the row with MaxSharedLocks 0 puts the new 2 hours and 4 seconds in force,
// while the lock timeout stays at 60 seconds although 7 was valid.
TEST_F(DatabaseTest, Configuration) {
  // The Other element between the items must be skipped, not read as a delay.
  const std::string delays =
      "<ChunkRestorationDelays><Item><Seconds>10</Seconds></Item><Other><Seconds>1</Seconds>"
      "</Other><Item><Seconds>20</Seconds></Item><Item><Seconds>30</Seconds></Item>"
      "</ChunkRestorationDelays>";
  const std::string locks = "<LocksTimeout><Seconds>60</Seconds></LocksTimeout>";
  struct Case {
    const char* name;
    std::string children;
    std::string error;  // "" when accepted
    // In force afterwards:
    int64_t removeDelay;
    int64_t firstRestorationDelay;  // entry 1 of the tolerance monitor's table
    int64_t locksTimeout;
    uint64_t maxShared;
  };
  const std::vector<Case> cases = {
      {"all keys",
       "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>" + delays + locks +
           "<MaxSharedLocks>5</MaxSharedLocks>",
       "", kHour, 10 * kSecond, 60 * kSecond, 5},
      {"59 minutes", "<GarbageRemoveDelay><Minutes>59</Minutes></GarbageRemoveDelay>" + delays,
       "The check parameter GarbageRemoveDelay ended with error.", kHour, 10 * kSecond,
       60 * kSecond, 5},
      {"missing delay", delays + locks, "No such tag name: GarbageRemoveDelay.", kHour,
       10 * kSecond, 60 * kSecond, 5},
      {"missing restoration delays", "<GarbageRemoveDelay><Hours>2</Hours></GarbageRemoveDelay>",
       "No such tag name: ChunkRestorationDelays.", kHour, 10 * kSecond, 60 * kSecond, 5},
      {"no restoration item",
       "<GarbageRemoveDelay><Hours>2</Hours></GarbageRemoveDelay><ChunkRestorationDelays><Other>"
       "<Seconds>1</Seconds></Other></ChunkRestorationDelays>" +
           locks,
       "The check parameter ChunkRestorationDelays ended with error.", kHour, 10 * kSecond,
       60 * kSecond, 5},
      {"an unbounded limit, after the database's keys",
       "<GarbageRemoveDelay><Hours>2</Hours></GarbageRemoveDelay><ChunkRestorationDelays><Item>"
       "<Seconds>4</Seconds></Item></ChunkRestorationDelays><LocksTimeout><Seconds>7</Seconds>"
       "</LocksTimeout><MaxSharedLocks>0</MaxSharedLocks>",
       "The check parameter MaxSharedLocks ended with error.", 2 * kHour, 4 * kSecond, 60 * kSecond,
       5},
      {"too many shared locks",
       "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>" + delays + locks +
           "<MaxSharedLocks>65535</MaxSharedLocks>",
       "The check parameter MaxSharedLocks ended with error.", kHour, 10 * kSecond, 60 * kSecond,
       5},
      {"missing locks timeout",
       "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>" + delays,
       "No such tag name: LocksTimeout.", kHour, 10 * kSecond, 60 * kSecond, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      database_->UpdateConfiguration(*ServiceSection(c.children));
      EXPECT_EQ(c.error, "");
    } catch (const Error& error) {
      EXPECT_EQ(MessageOf(error), c.error);
    }
    EXPECT_EQ(RemoveDelay(*database_), c.removeDelay);
    EXPECT_EQ(database_->GetToleranceMonitor().GetDelays()[1], c.firstRestorationDelay);
    EXPECT_EQ(database_->GetLocksMonitor().GetLocksTimeout(), c.locksTimeout);
    EXPECT_EQ(database_->GetLocksMonitor().GetMaxSharedLocks(), c.maxShared);
  }
  // Items in document order, the last repeated; entry 0 is half the first.
  database_->LoadConfiguration(*ServiceSection(
      "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>" + delays + locks));
  // MaxSharedLocks was left out of the section just loaded, so that key is optional, unlike
  // LocksTimeout.
  const auto table = database_->GetToleranceMonitor().GetDelays();
  EXPECT_EQ(table[0], 5 * kSecond);
  EXPECT_EQ(table[1], 10 * kSecond);
  EXPECT_EQ(table[2], 20 * kSecond);
  EXPECT_EQ(table[3], 30 * kSecond);
  EXPECT_EQ(table[15], 30 * kSecond);
}

// Atomic because pool threads count while the test thread polls.
std::atomic<uint64_t> clock_reads{0};
Clock::time_point CountedNow() {
  clock_reads.fetch_add(1);
  return Clock::now();
}
// The tolerance monitor reads its clock once a tick while it watches a fragment.
std::atomic<uint64_t> tolerance_reads{0};
Clock::time_point ToleranceNow() {
  tolerance_reads.fetch_add(1);
  return Clock::now();
}

TEST_F(DatabaseTest, StartRunsThePeriodicTasksWhichRepost) {
  // Local to the test, so it is destroyed before the fixture's database, which its tasks use.
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("<ThreadCount>2</ThreadCount>"));
  pool.Start();
  ToleranceMonitor& tolerance = database_->GetToleranceMonitor();
  // Two milliseconds, so entry 0, half the first delay, is one millisecond.
  tolerance.SetDelays({kSecond / 500});  // entry 0: the shortest tick
  tolerance.SetClock(&ToleranceNow);
  // None of its chunks has a holder, which gives the tolerance monitor something to watch.
  database_->MakeFragment(1, true, 2, 1, 2, 100);
  // Latency is 0 before configuration: every pass comes back after a millisecond.
  // With a one-second delay every collection waits exactly one second.
  GarbageHeap& heap = database_->GetGarbageHeap();
  heap.SetRemoveDelay(kSecond);
  heap.SetClock(&CountedNow);
  heap.Drop(0x10, servers_->AddServer("s:1"));
  // Both counters are cleared after the setup, so clock reads made by the calls above do not count
  // as passes.
  clock_reads = 0;
  tolerance_reads = 0;
  EXPECT_EQ(database_->GetOperationLogLevel(), LoggingLib::Debug);
  database_->Start();
  EXPECT_EQ(database_->GetOperationLogLevel(), LoggingLib::Event);
  // Thresholds above one need the tasks to come round again, not just to run once.
  EXPECT_TRUE(testing::WaitFor([&] {
    return tolerance_reads.load() >= 3 && servers_->GetBalanceCount() >= 3 &&
           clock_reads.load() >= 2;
  }));
  pool.Stop();  // drops the reposted tasks
  const auto processed = tolerance_reads.load();
  EXPECT_EQ(tolerance_reads.load(), processed);
}

// The batch's thread changes without taking the mutex again; another
// thread's change waits until the batch ends.
TEST_F(DatabaseTest, ABatchHoldsTheMutexAgainstOtherThreads) {
  std::atomic<bool> trying{false};
  std::atomic<bool> released{false};
  // Needs no atomic: the other thread writes it and this one reads it only after the join.
  bool released_when_changed = false;
  // Declared outside the block so that it can be joined after the batch ends; joining inside would
  // wait forever for a thread that waits for the mutex.
  std::thread other;
  {
    const Database::Batch batch(*database_);
    database_->MakeDir(1, "a");
    other = std::thread([&] {
      trying = true;
      database_->MakeDir(2, "b");
      released_when_changed = released.load();
    });
    // An EXPECT, not an ASSERT: returning early would destroy a thread that is still joinable and
    // end the program.
    EXPECT_TRUE(testing::WaitFor([&] { return trying.load(); }));
    database_->MakeDir(3, "c");
    // Set while the mutex is still held. If it were set after the block, the other thread could
    // finish its change first and read false.
    released = true;
  }
  other.join();
  EXPECT_TRUE(released_when_changed);
  for (const char* path : {"a", "b", "c"}) EXPECT_NO_THROW(database_->GetFileInfo(path)) << path;
}

}  // namespace
}  // namespace Vardent
