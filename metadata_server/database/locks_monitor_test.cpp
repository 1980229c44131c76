// Lock leases on a clock the tests set: checks, changes, replicas and the lease table's bound.
#include "metadata_server/database/locks_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "metadata_server/database/database_test_util.h"

namespace Vardent {
namespace {

using testing::MessageOf;
using testing::ServiceSection;

constexpr int64_t kSecond = 1'000'000'000;
// Starting at 1000 s keeps a back-dated lease time positive: an age of 200 s still gives 800 s.
constexpr int64_t kStart = 1'000 * kSecond;
// With the default timeout of 120 s and the clock at 1000 s, a lease is live when its time is
// above 880 s. An age of 10 s gives 990 s and is live; the 200 s below gives 800 s and is expired.
constexpr int64_t kLive = 10 * kSecond;      // a lease age within the default timeout
constexpr int64_t kExpired = 200 * kSecond;  // beyond it

// Time stands still until a test writes this variable. It is shared by the monitors that use
// TestNow, so a master and a slave see the same moment.
int64_t now_ns = kStart;
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(now_ns)); }

// The expected error texts spell these values out in hex, such as 0x57 for W and 0x101 for R1, so
// a changed value needs its messages changed too.
constexpr uint64_t A = 0xA, B = 0xB, C = 0xC, W = 0x57, V = 0x56, X = 0x58;
constexpr uint64_t R1 = 0x101, R2 = 0x102, R3 = 0x103;
// The values of LockLevel as plain bytes, because the record's level and the monitor's type
// arguments are uint8_t. kNone serves as the type that lock requests must reject.
constexpr uint8_t kRo = 0, kNormal = 1, kExcl = 2, kNone = 3;

// The stored form of a record, as a snapshot holds it.
std::vector<unsigned char> Stored(const Metadata::File& file) {
  std::vector<unsigned char> bytes;
  // Appending makes the result independent of how many pieces Write hands over.
  file.Write([&](const void* data, uint64_t length) {
    auto const* begin = static_cast<unsigned char const*>(data);
    bytes.insert(bytes.end(), begin, begin + length);
  });
  return bytes;
}

// GoogleTest builds a new fixture for each test, so monitor_ starts with the default settings and
// no leases.
class LocksMonitorTest : public ::testing::Test {
 protected:
  LocksMonitorTest() {
    // The clock is a global that outlives the fixture, and tests move it; without this a test
    // would start at whatever time the one before it left.
    now_ns = kStart;
    monitor_.SetClock(&TestNow);
  }

  // Gives each id a lease of the given age.
  void SetLeases(LocksMonitor& monitor, const std::vector<std::pair<uint64_t, int64_t>>& ages) {
    // RefreshLocks renews the lease of the id it is given even though this empty record does not
    // list it. That lets leases be planted without touching the record under test.
    Metadata::File scratch;
    for (auto [id, age] : ages) {
      // The monitor stamps a lease with the current time, so the clock is turned back first: an
      // age of 200 s is stamped as 800 s.
      now_ns = kStart - age;
      monitor.RefreshLocks(scratch, id, false);
    }
    // Ages count from kStart, so the clock has to return there. This also undoes an advance the
    // test made before the call.
    now_ns = kStart;
  }

  // Ids and level are set independently, so a test can build an empty list with a leftover level,
  // which must count as unlocked.
  Metadata::File File(std::vector<uint64_t> ids, uint8_t level) {
    Metadata::File file;
    file.lockIds = std::move(ids);
    file.lockLevel = level;
    return file;
  }

  // Keeps the order of the candidates, so an expected list has to be written in that same order.
  std::vector<uint64_t> Leases(const std::vector<uint64_t>& candidates) {
    std::vector<uint64_t> held;
    for (uint64_t id : candidates) {
      if (monitor_.HasLease(id)) held.push_back(id);
    }
    return held;
  }

  LocksMonitor monitor_;
};

TEST_F(LocksMonitorTest, LockRequests) {
  // One lock request against one prepared record. A code of 0 means the request is accepted, and
  // then the fields after the message describe the record and leases once Lock has run. Rejected
  // rows leave those fields at their defaults, because the loop stops before using them.
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    uint8_t level;
    std::vector<std::pair<uint64_t, int64_t>> ages;  // ids without one have no lease
    uint8_t type;
    uint64_t id;
    // The unlock id that goes into CheckLock; unlockAfter is what must come out. They differ when
    // the check picks a holder to evict: 0 goes in and R1 comes out in "the oldest expired holder
    // is evicted".
    uint64_t unlock;
    bool checkLeases;
    bool mustHold;
    uint64_t maxShared;
    // Rejected:
    uint32_t code;
    std::string message;
    // Or accepted:
    std::vector<uint64_t> idsAfter = {};
    uint8_t levelAfter = 0;
    std::vector<uint64_t> leasesAfter = {};
    // What Lock must return. It is false for a pure renewal, where the ids and level stay the same
    // although the lease is renewed.
    bool changed = false;
    uint64_t unlockAfter = 0;
  };
  // An example from the rows below, "a holder without a lease goes at once": the list is W, R1, R2
  // and the limit is 2. W is the writer and does not count, so R1 and R2 fill the limit. R1 has an
  // expired lease and R2 has none, which ranks as older still, so R2 is evicted and R3 is
  // appended, giving W, R1, R3.
  const std::string locked = "File '/f' is locked.";
  // clang-format off
  const std::vector<Case> cases = {
      // name; ids, level, lease ages; type, id, unlock, checkLeases, mustHold, MaxSharedLocks;
      //   code, message | -, -, ids after, level after, leases after, changed, unlock id after
      {"live exclusive holder blocks a shared lock", {A}, kExcl, {{A, kLive}},
       kRo, B, 0, true, false, 10, 0x980410, locked},
      {"a slave replaces it", {A}, kExcl, {{A, kLive}},
       kRo, B, 0, false, false, 10, 0, "", {B}, kRo, {B}, true, 0},
      {"expired exclusive holder is replaced", {A}, kExcl, {{A, kExpired}},
       kRo, B, 0, true, false, 10, 0, "", {B}, kRo, {B}, true, 0},
      {"shared holders never block a writer", {R1, R2}, kRo, {{R1, kLive}, {R2, kLive}},
       kNormal, W, 0, true, false, 10, 0, "", {W, R1, R2}, kNormal, {W, R1, R2}, true, 0},
      {"live writer blocks a second one", {W, R1, R2}, kNormal, {{W, kLive}},
       kNormal, V, 0, true, false, 10, 0x980410, locked},
      {"expired writer is replaced", {W, R1, R2}, kNormal, {{W, kExpired}, {R1, kLive}},
       kNormal, V, 0, true, false, 10, 0, "", {V, R1, R2}, kNormal, {V, R1}, true, 0},
      {"live shared holder blocks exclusive", {W, R1}, kNormal, {{W, kExpired}, {R1, kLive}},
       kExcl, X, 0, true, false, 10, 0x980410, locked},
      {"exclusive once all expired", {W, R1}, kNormal, {{W, kExpired}, {R1, kExpired}},
       kExcl, X, 0, true, false, 10, 0, "", {X}, kExcl, {X}, true, 0},
      {"shared limit with live holders", {R1, R2}, kRo, {{R1, kLive}, {R2, kLive}},
       kRo, R3, 0, true, false, 2, 0x980410, "2 shared locks already exist for file '/f'."},
      {"the oldest expired holder is evicted", {R1, R2}, kRo, {{R1, kExpired}, {R2, kLive}},
       kRo, R3, 0, true, false, 2, 0, "", {R2, R3}, kRo, {R2, R3}, true, R1},
      {"of equal times the first is evicted", {R1, R2}, kRo, {{R1, kExpired}, {R2, kExpired}},
       kRo, R3, 0, true, false, 2, 0, "", {R2, R3}, kRo, {R2, R3}, true, R1},
      {"a holder without a lease goes at once", {W, R1, R2}, kNormal, {{W, kLive}, {R1, kExpired}},
       kRo, R3, 0, true, false, 2, 0, "", {W, R1, R3}, kNormal, {W, R1, R3}, true, R2},
      {"a renewal at the limit", {R1, R2}, kRo, {{R1, kLive}, {R2, kLive}},
       kRo, R2, 0, true, false, 2, 0, "", {R1, R2}, kRo, {R1, R2}, false, 0},
      {"a slave applies the master's eviction", {R1, R2}, kRo, {},
       kRo, R3, R1, false, false, 2, 0, "", {R2, R3}, kRo, {R3}, true, R1},
      {"lock id 0 before the type", {}, kRo, {},
       kNone, 0, 0, true, false, 10, 0x980411, "Invalid lock ID 0x0 for '/f'."},
      {"no lock is no lock type", {}, kRo, {},
       kNone, A, 0, true, false, 10, 0x980411, "Invalid lock type 3 for '/f'."},
      {"a named id must be held", {A}, kRo, {},
       kRo, B, 0, true, true, 10, 0x980411, "Invalid lock ID 0xB for '/f'."},
      {"a named held id", {A}, kRo, {},
       kNormal, A, 0, true, true, 10, 0, "", {A}, kNormal, {A}, true, 0},
      {"no unlock id with a normal lock", {R1}, kRo, {},
       kNormal, W, R1, true, false, 10, 0x980411, "Invalid unlock ID 0x101 for '/f'."},
      {"no unlock id with an exclusive lock", {R1}, kRo, {},
       kExcl, X, R1, false, false, 10, 0x980411, "Invalid unlock ID 0x101 for '/f'."},
      {"unlock id must be a shared holder", {W, R1}, kNormal, {},
       kRo, R2, W, true, false, 10, 0x980411, "Invalid unlock ID 0x57 for '/f'."},
      {"unlock id must not be the id", {R1}, kRo, {},
       kRo, R1, R1, true, false, 10, 0x980411, "Invalid unlock ID 0x101 for '/f'."},
      {"no unlock id beside an exclusive holder", {A}, kExcl, {},
       kRo, B, A, false, false, 10, 0x980411, "Invalid unlock ID 0xA for '/f'."},
      {"the writer turns shared", {W, R1}, kNormal, {{W, kLive}},
       kRo, W, 0, true, false, 10, 0, "", {R1, W}, kRo, {W}, true, 0},
      {"a normal lock on an empty list", {}, kExcl, {},
       kNormal, W, 0, true, false, 10, 0, "", {W}, kNormal, {W}, true, 0},
      {"a shared holder becomes the writer", {R1, R2}, kRo, {},
       kNormal, R2, 0, true, false, 10, 0, "", {R2, R1}, kNormal, {R2}, true, 0},
      {"the same exclusive lock again", {X}, kExcl, {{X, kLive}},
       kExcl, X, 0, true, false, 10, 0, "", {X}, kExcl, {X}, false, 0},
      {"the same normal lock again", {W, R1}, kNormal, {},
       kNormal, W, 0, true, false, 10, 0, "", {W, R1}, kNormal, {W}, false, 0},
  };
  // clang-format on
  const std::vector<uint64_t> all = {A, B, C, V, W, X, R1, R2, R3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A monitor of its own per row, because the rows reuse the same ids: leases left by one row
    // would change the decisions of the next and spoil the lease count at the end.
    LocksMonitor monitor;
    monitor.SetClock(&TestNow);
    // LocksTimeout is a required setting, so it has to be given even though the rows vary just the
    // shared limit. 120 s keeps kLive and kExpired on their sides of the boundary.
    monitor.Configure(
        *ServiceSection("<LocksTimeout><Seconds>120</Seconds></LocksTimeout><MaxSharedLocks>" +
                        std::to_string(c.maxShared) + "</MaxSharedLocks>"));
    SetLeases(monitor, c.ages);
    Metadata::File file = File(c.ids, c.level);
    // Must stay in scope while the stored reference below is in use, since FileRecord::At gets a
    // bare pointer into these bytes.
    const std::vector<unsigned char> stored = Stored(file);

    // The stored form reads the same.
    for (FileRef ref :
         {FileRef{nullptr, Metadata::FileRecord::At(stored.data())}, FileRef{&file, nullptr}}) {
      // A fresh copy for each form of the record, because CheckLock may write to it. Otherwise the
      // eviction chosen in the first pass would enter the second as if the request had named it.
      uint64_t unlock = c.unlock;
      try {
        monitor.CheckLock(ref, "/f", c.type, c.id, unlock, c.checkLeases, c.mustHold);
        // Also catches a row that should have been rejected: when the check returns normally, its
        // non-zero code fails here. An accepted row that throws fails in the handler instead,
        // where its code is 0.
        EXPECT_EQ(c.code, 0u);
        EXPECT_EQ(unlock, c.unlockAfter);
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(MessageOf(error), c.message);
      }
    }
    if (c.code != 0) {
      EXPECT_EQ(file.lockIds, c.ids);  // a rejection changes nothing
      continue;
    }
    // Lock does not choose a holder to evict; it is handed the unlock id the check settled on,
    // just as a slave would be.
    EXPECT_EQ(monitor.Lock(file, c.type, c.id, c.unlockAfter), c.changed);
    EXPECT_EQ(file.lockIds, c.idsAfter);
    EXPECT_EQ(file.lockLevel, c.levelAfter);
    std::vector<uint64_t> expected = c.leasesAfter;
    std::vector<uint64_t> actual;
    // HasLease can only be asked about known ids, so the ids used in the rows are probed one by
    // one. The count compared at the end then proves that no lease exists for an id outside that
    // list.
    for (uint64_t id : all) {
      if (monitor.HasLease(id)) actual.push_back(id);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(monitor.LeaseCount(), actual.size());
  }
}

// The steps build on each other: the record goes from W, R1, R2 to R1, R2 when the expired writer
// is dropped, and then to R2 alone when R2 takes over.
TEST_F(LocksMonitorTest, ChecksAndChangesUnderAHeldLock) {
  SetLeases(monitor_, {{W, kExpired}, {R1, kLive}, {R2, kLive}});
  Metadata::File file = File({W, R1, R2}, kNormal);
  const FileRef ref{&file, nullptr};

  // The expired writer lets a change without a lock id through and goes.
  monitor_.Check(ref, "/f", 0, true, false);
  // The same request with checkAll set is refused, because R1 and R2 are 10 s old. The check
  // changes nothing, so the refresh below still finds the writer in place.
  EXPECT_THROW(monitor_.Check(ref, "/f", 0, true, true), Error);  // the live holders
  monitor_.RefreshLocks(file, 0, false);
  EXPECT_EQ(file.lockIds, (std::vector<uint64_t>{R1, R2}));
  // With the writer gone the first id is a shared holder, so the level has to fall from normal to
  // shared with it.
  EXPECT_EQ(file.lockLevel, kRo);
  // Dropping an expired writer forgets its lease too, unlike Unlock, which leaves the lease
  // behind.
  EXPECT_FALSE(monitor_.HasLease(W));

  // A held id passes whatever the others' leases; taking over drops the others.
  monitor_.Check(ref, "/f", R2, true, false);
  try {
    // With checkLeases off, as on a slave, an id the file does not list is still refused: that
    // rule depends on the record and not on leases.
    monitor_.Check(ref, "/f", C, false, false);
    ADD_FAILURE() << "an id the file does not hold";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980411u);
    EXPECT_EQ(MessageOf(error), "Wrong lock ID 0xC for file '/f'.");
  }
  now_ns += kSecond;
  monitor_.RefreshLocks(file, R2, true);
  EXPECT_EQ(file.lockIds, (std::vector<uint64_t>{R2}));
  EXPECT_EQ(Leases({R1, R2}), (std::vector<uint64_t>{R2}));

  // A live writer blocks a change without a lock id.
  Metadata::File written = File({A, B}, kNormal);
  // B gets no lease, so the rejection below can come from the writer A alone.
  SetLeases(monitor_, {{A, kLive}});
  try {
    monitor_.Check(FileRef{&written, nullptr}, "/w", 0, true, false);
    ADD_FAILURE() << "the writer is live";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980410u);
    EXPECT_EQ(MessageOf(error), "File '/w' is locked.");
  }
  // Check has just refused this change, yet the refresh empties the list, live writer included.
  // RefreshLocks does not judge leases itself, so callers must let Check decide first.
  monitor_.RefreshLocks(written, 0, true);
  EXPECT_TRUE(written.lockIds.empty());
  EXPECT_FALSE(monitor_.HasLease(A));
}

TEST_F(LocksMonitorTest, UnlockAndLockInfo) {
  Metadata::File file = File({A, B}, kNormal);
  const std::vector<unsigned char> stored = Stored(file);
  // No lease exists during this loop, which shows that GetLockInfo and CheckUnlock go by the
  // listed ids and not by leases.
  for (FileRef ref :
       {FileRef{&file, nullptr}, FileRef{nullptr, Metadata::FileRecord::At(stored.data())}}) {
    // 9 is no lock level, so a call that failed to write its result would be noticed.
    uint8_t level = 9;
    monitor_.GetLockInfo(ref, "/f", A, level);
    // The first id reports the record's level, while B, as a further id, reports shared.
    EXPECT_EQ(level, kNormal);
    monitor_.GetLockInfo(ref, "/f", B, level);
    EXPECT_EQ(level, kRo);
    try {
      monitor_.GetLockInfo(ref, "/f", C, level);
      ADD_FAILURE();
    } catch (const Error& error) {
      EXPECT_EQ(MessageOf(error), "Wrong lock ID 0xC for file '/f'");  // no full stop
    }
    // True because B would remain beside A. Once A is gone, the same call for B returns false.
    EXPECT_TRUE(monitor_.CheckUnlock(ref, "/f", A));
    // Id 0 means "no lock given" in Check, but an unlock has to name a held id, so 0 is refused
    // like an unknown one.
    for (uint64_t id : {C, uint64_t{0}}) {
      try {
        monitor_.CheckUnlock(ref, "/f", id);
        ADD_FAILURE() << id;
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x980411u);
        EXPECT_EQ(MessageOf(error),
                  "Wrong lock ID 0x" + std::string(id == C ? "C" : "0") + " for file '/f'.");
      }
    }
  }
  SetLeases(monitor_, {{A, kLive}});
  monitor_.Unlock(file, A);
  EXPECT_EQ(file.lockIds, (std::vector<uint64_t>{B}));
  EXPECT_EQ(file.lockLevel, kRo);
  EXPECT_TRUE(monitor_.HasLease(A));  // the lease stays
  EXPECT_FALSE(monitor_.CheckUnlock(FileRef{&file, nullptr}, "/f", B));
  uint8_t level = 9;
  EXPECT_THROW(monitor_.GetLockInfo(FileRef{}, "/none", A, level),
               Error);  // a missing file holds nothing
}

TEST_F(LocksMonitorTest, RestoreRebuildsStoredLocksWithoutLeases) {
  // A lock to add to a record, as when a snapshot is rebuilt. A rejected row must leave the ids
  // untouched.
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    uint8_t level;
    uint8_t type;
    uint64_t id;
    std::string message;  // "" when accepted
    std::vector<uint64_t> idsAfter = {};
    uint8_t levelAfter = 0;
  };
  // Restore takes no account of leases: W has none in "a second writer", yet V is refused, where a
  // master's CheckLock would treat W as expired and replace it. An empty list counts as unlocked
  // here too, so a leftover exclusive level does not stop R1.
  const std::vector<Case> cases = {
      {"writer in front of shared holders", {R1}, kRo, kNormal, W, "", {W, R1}, kNormal},
      {"a second writer", {W}, kNormal, kNormal, V, "File '/f' is locked."},
      {"a writer beside an exclusive holder", {X}, kExcl, kNormal, V, "File '/f' is locked."},
      {"exclusive on an empty list", {}, kRo, kExcl, X, "", {X}, kExcl},
      {"exclusive beside another", {R1}, kRo, kExcl, X, "File '/f' is locked."},
      {"shared after the writer", {W}, kNormal, kRo, R1, "", {W, R1}, kNormal},
      {"shared beside an exclusive holder", {X}, kExcl, kRo, R1, "File '/f' is locked."},
      {"shared on an empty list of a stale level", {}, kExcl, kRo, R1, "", {R1}, kRo},
      {"a listed id", {R1}, kRo, kRo, R1, "Duplicate lock ID 0x101 for '/f'."},
      {"id 0", {}, kRo, kRo, 0, "Duplicate lock ID 0x0 for '/f'."},
      {"no lock type", {}, kRo, kNone, R1, "Invalid lock type 3 for '/f'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata::File file = File(c.ids, c.level);
    try {
      monitor_.Restore(file, "/f", c.type, c.id);
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(file.lockIds, c.idsAfter);
      EXPECT_EQ(file.lockLevel, c.levelAfter);
    } catch (const Error& error) {
      EXPECT_EQ(MessageOf(error), c.message);
      EXPECT_EQ(file.lockIds, c.ids);
    }
  }
  // One monitor serves the whole table, so a single count at the end shows that no accepted row
  // created a lease.
  EXPECT_EQ(monitor_.LeaseCount(), 0u);
}

TEST_F(LocksMonitorTest, Configuration) {
  struct Case {
    const char* name;
    std::string children;
    std::string error;  // "" when accepted
    // The settings expected after the row has run, whether it was accepted or refused.
    int64_t timeout;
    uint64_t maxShared;
  };
  // The rows share one monitor and must keep their order, since each starts from the settings the
  // one before it left. The third row gives no limit and so expects the 65534 set by the second.
  const std::vector<Case> cases = {
      {"timeout only", "<LocksTimeout><Seconds>120</Seconds></LocksTimeout>", "", 120 * kSecond,
       10},
      {"both",
       "<LocksTimeout><Minutes>2</Minutes><Seconds>5</Seconds></LocksTimeout>"
       "<MaxSharedLocks>65534</MaxSharedLocks>",
       "", 125 * kSecond, 65534},
      {"absent limit keeps the current one", "<LocksTimeout><Seconds>3</Seconds></LocksTimeout>",
       "", 3 * kSecond, 65534},
      {"missing timeout", "<MaxSharedLocks>5</MaxSharedLocks>", "No such tag name: LocksTimeout.",
       3 * kSecond, 65534},
      {"no limit",
       "<LocksTimeout><Seconds>9</Seconds></LocksTimeout><MaxSharedLocks>0"
       "</MaxSharedLocks>",
       "The check parameter MaxSharedLocks ended with error.", 3 * kSecond, 65534},
      {"more ids than a record stores",
       "<LocksTimeout><Seconds>9</Seconds></LocksTimeout>"
       "<MaxSharedLocks>65535</MaxSharedLocks>",
       "The check parameter MaxSharedLocks ended with error.", 3 * kSecond, 65534},
      {"one",
       "<LocksTimeout><Seconds>9</Seconds></LocksTimeout><MaxSharedLocks>1"
       "</MaxSharedLocks>",
       "", 9 * kSecond, 1},
  };
  EXPECT_EQ(monitor_.GetLocksTimeout(), 120 * kSecond);  // until configured
  EXPECT_EQ(monitor_.GetMaxSharedLocks(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      monitor_.Configure(*ServiceSection(c.children));
      EXPECT_EQ(c.error, "");
    } catch (const Error& error) {
      EXPECT_EQ(MessageOf(error), c.error);
    }
    // Checked after rejections as well, to show that nothing is applied by halves: "no limit"
    // brings a good timeout of 9 s with a bad limit of 0, and the timeout must stay at 3 s.
    EXPECT_EQ(monitor_.GetLocksTimeout(), c.timeout);
    EXPECT_EQ(monitor_.GetMaxSharedLocks(), c.maxShared);
  }
}

// The master judges leases on a moving clock; a slave that applies the same
// operations without leases, with the unlock ids the master settled, keeps
// identical records.
TEST_F(LocksMonitorTest, ReplicasAgree) {
  LocksMonitor slave;
  slave.SetClock(&TestNow);
  const auto config = ServiceSection(
      "<LocksTimeout><Seconds>60</Seconds></LocksTimeout><MaxSharedLocks>3"
      "</MaxSharedLocks>");
  monitor_.Configure(*config);
  slave.Configure(*config);
  constexpr int kFiles = 3;
  Metadata::File master_files[kFiles], slave_files[kFiles];
  // A fixed seed makes each run take the same steps, so a failure at a given step can be repeated.
  std::mt19937_64 random(14);
  uint64_t transaction = 0;
  int accepted = 0;
  int evictions = 0;
  for (int step = 0; step < 20000; ++step) {
    // Steps of 0 to just under 20 s against a timeout of 60 s leave a mix of live and expired
    // leases, so both grants and rejections occur.
    now_ns += static_cast<int64_t>(random() % (20 * kSecond));
    const int f = static_cast<int>(random() % kFiles);
    Metadata::File& master = master_files[f];
    Metadata::File& slave_file = slave_files[f];
    const FileRef master_ref{&master, nullptr}, slave_ref{&slave_file, nullptr};
    const auto& ids = master.lockIds;
    // Copied out before the operations, which may remove the id from the list. 0 stands for an
    // empty list.
    const uint64_t listed = ids.empty() ? 0 : ids[random() % ids.size()];
    try {
      switch (random() % 4) {
        case 0:
        case 1: {  // lock: a new id from the master, or one the file holds
          const uint8_t type = static_cast<uint8_t>(random() % 3);
          const bool named = listed != 0 && random() % 3 == 0;
          // New ids count down from the top of the 64-bit range, so they do not repeat and do not
          // reach 0 in this run.
          const uint64_t id = named ? listed : ~++transaction;
          uint64_t unlock = 0;
          // The master's check may put an evicted holder into unlock, and that value goes to both
          // Lock calls and to the slave's check. The slave does not judge leases, so without it
          // the slave could not know which holder to drop. If the master refuses, the exception
          // skips the slave's part and both records stay as they were.
          monitor_.CheckLock(master_ref, "/f", type, id, unlock, true, named);
          monitor_.Lock(master, type, id, unlock);
          evictions += unlock != 0 ? 1 : 0;
          slave.CheckLock(slave_ref, "/f", type, id, unlock, false, false);
          slave.Lock(slave_file, type, id, unlock);
          break;
        }
        case 2: {
          // Nothing to unlock; the step ends here without counting as accepted.
          if (listed == 0) continue;
          monitor_.CheckUnlock(master_ref, "/f", listed);
          monitor_.Unlock(master, listed);
          slave.CheckUnlock(slave_ref, "/f", listed);
          slave.Unlock(slave_file, listed);
          break;
        }
        default: {  // a change under a lock, or under none
          const uint64_t id = random() % 2 == 0 ? listed : 0;
          const bool take_over = random() % 2 == 0;
          const bool check_all = random() % 2 == 0;
          // The slave gets the same arguments except for the lease check. It relies on the master
          // having judged the leases before the change is passed on.
          monitor_.Check(master_ref, "/f", id, true, check_all);
          monitor_.RefreshLocks(master, id, take_over);
          slave.Check(slave_ref, "/f", id, false, check_all);
          slave.RefreshLocks(slave_file, id, take_over);
          break;
        }
      }
      ++accepted;
    } catch (const Error& error) {
      // Rejections are a normal part of the random run, but just for a locked file or a wrong id
      // or type; another code ends the test.
      ASSERT_TRUE(error.GetCode() == 0x980410 || error.GetCode() == 0x980411) << ErrorToText(error);
    }
    ASSERT_EQ(master.lockIds, slave_file.lockIds) << step;
    // The level of an empty list has no meaning and may differ between the two, so it is compared
    // as 0.
    ASSERT_EQ(master.lockIds.empty() ? 0 : master.lockLevel,
              slave_file.lockIds.empty() ? 0 : slave_file.lockLevel)
        << step;
    ASSERT_LE(master.lockIds.size(), 4u) << step;  // the writer and three shared holders
  }
  // Guards against a run that proves nothing: if nearly all steps were refused or no holder was
  // evicted, the records would agree trivially.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(evictions, 10);
}

TEST_F(LocksMonitorTest, LongChurnKeepsTheLeaseTableBounded) {
  monitor_.Configure(*ServiceSection("<LocksTimeout><Seconds>1</Seconds></LocksTimeout>"));
  constexpr int64_t kStep = kSecond / 1000;
  // At one lock per millisecond and a timeout of 1 s, two timeouts span 2000 locks.
  constexpr size_t kRecent = 2 * 1000;  // leases taken within two timeouts
  Metadata::File file;
  size_t largest = 0;
  for (uint64_t i = 1; i <= 200000; ++i) {
    now_ns += kStep;
    uint64_t unlock = 0;
    // The file is unlocked again at the end of each round, so the list is empty here and no holder
    // has to be evicted. The table grows purely from the leases that Unlock leaves behind.
    monitor_.CheckLock(FileRef{&file, nullptr}, "/f", kRo, ~i, unlock, true, false);
    monitor_.Lock(file, kRo, ~i, unlock);
    monitor_.CheckUnlock(FileRef{&file, nullptr}, "/f", ~i);
    monitor_.Unlock(file, ~i);
    largest = std::max(largest, monitor_.LeaseCount());
  }
  // A sweep keeps about 2000 recent leases and the next one comes when the table has doubled,
  // hence a peak near 4000. Without sweeps the count would reach 200000.
  EXPECT_LE(largest, 2 * kRecent + 2);
  // The other side of the bound: leases aged 0 to 999 ms are still live, which makes 1000 that a
  // sweep must not remove.
  EXPECT_GE(monitor_.LeaseCount(), kRecent / 2);
  monitor_.Reset();
  EXPECT_EQ(monitor_.LeaseCount(), 0u);
}

}  // namespace
}  // namespace Vardent
