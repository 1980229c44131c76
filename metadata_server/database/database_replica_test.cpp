// A master and a replica applying the same seeded sequence of namespace
// changes agree after every step, and the fragment accounting holds.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metadata_server/database/database_namespace_test_util.h"

namespace Vardent {
namespace {

using testing::Capture;
using testing::Difference;
using testing::kSecond;
using testing::lease_now_ns;

// More than a tenth of these steps, over 250, must be applied and as many refused. A step that the
// master accepts without a change counts as neither.
constexpr int kSteps = 2500;
// Few names, so that steps keep meeting the same records. CheckAccounting counts slots by walking
// this list, so a file with fragments under another name would have references in the index but no
// slots in the count.
const std::vector<std::string> kPool = {"/", "/d", "f0", "f1", "f2", "f3", "g/h", "g"};

// Step builds one random change as a closure, runs it on the master and, when that reports a
// change, on the replica, then compares captures of both. The counters, the next fragment id and
// the set of fragments with chunks carry over from step to step.
class ReplicaTest : public testing::NamespaceTest {
 protected:
  // One step: the master applies a random change; when it is accepted and
  // changes something, the replica applies it with the ids the master settled.
  void Step(uint64_t index) {
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    // The remainder brings a draw below n, so n must not be 0. Draws happen while a step is built
    // and none inside apply, which may run twice and needs the same arguments both times.
    auto any = [&](size_t n) { return static_cast<size_t>(pick(random_)) % n; };
    auto name = [&] { return kPool[any(kPool.size())]; };
    const uint64_t time = index * 10;
    auto held = [&](std::string const& path) -> uint64_t {
      // A lock id the record holds, none, or one it lacks.
      const FileRef record = master_->GetTrie().Find(path);
      const LocksMonitor::LockState state(record);
      // On a locked record, rolls 0 to 2 take one of its locks, 3 and 4 give 0 and 5 gives 0x7777.
      // Without locks, 0 to 4 give 0.
      const size_t roll = any(6);
      if (roll < 3 && state.Count() > 0) return state.Id(any(state.Count()));
      return roll == 5 ? 0x7777 : 0;
    };
    const std::string one = name();
    const std::string other = name();
    const uint64_t lock1 = held(one);
    const uint64_t lock2 = held(other);
    const bool flag = any(2) == 0;
    // The flag tells whether this is the master. The result tells whether the replica has
    // something to replay; calls without a result of their own count as a change.
    std::function<bool(Database&, bool)> apply;
    // Draws 8 and 9 both reach the default case, so setting a fragment is twice as likely as each
    // other change.
    switch (any(10)) {
      case 0:
        apply = [=](Database& d, bool) {
          d.MakeDir(time, one);
          return true;
        };
        break;
      case 1:
        apply = [=](Database& d, bool master) {
          d.RenameFile(time, one, other, lock1, lock2, master, flag);
          return true;
        };
        break;
      case 2:
        apply = [=](Database& d, bool master) {
          d.SwapFiles(time, one, other, lock1, lock2, master);
          return true;
        };
        break;
      case 3:
        apply = [=](Database& d, bool) {
          d.CloneFile(time, one, other);
          return true;
        };
        break;
      case 4:
        apply = [=](Database& d, bool master) { return d.DropFile(time, one, lock1, master); };
        break;
      case 5: {
        const uint8_t flags = static_cast<uint8_t>(any(9));
        const uint8_t type = static_cast<uint8_t>(any(4));
        // Both runs of the closure share these values, so the replica passes the ids that the
        // master's run left in them. Plain captures would be constant inside the lambda.
        auto lock = std::make_shared<uint64_t>(any(3) == 0 ? lock1 : 0);
        auto unlock = std::make_shared<uint64_t>(any(4) == 0 ? lock2 : 0);
        auto given = std::make_shared<bool>(false);
        apply = [=](Database& d, bool master) {
          if (master) {
            *given = type != 3 && *lock != 0;
            // The complement of the step number gives a different id in each step. Type 3 gets no
            // id of its own.
            if (type != 3 && *lock == 0) *lock = ~index;
          }
          FileInfo info;
          info.fragmentSize = 4096;
          info.n = 3;
          info.k = 2;
          info.q = 3;
          return d.ExtendedOpenCreate(one, info, time, flags, type, *lock, *unlock, master,
                                      master && *given);
        };
        break;
      }
      case 6: {
        const uint8_t type = static_cast<uint8_t>(any(3));
        auto lock = std::make_shared<uint64_t>(any(3) == 0 ? lock1 : 0);
        auto unlock = std::make_shared<uint64_t>(any(4) == 0 ? lock2 : 0);
        auto given = std::make_shared<bool>(false);
        apply = [=](Database& d, bool master) {
          // The flag is noted before a missing id is filled in. Afterwards it would be true for an
          // invented id as well.
          if (master) {
            *given = *lock != 0;
            if (*lock == 0) *lock = ~index;
          }
          return d.LockFile(one, type, *lock, *unlock, master, master && *given);
        };
        break;
      }
      case 7:
        apply = [=](Database& d, bool) {
          d.UnlockFile(one, lock1);
          return true;
        };
        break;
      default: {
        const uint32_t slot = static_cast<uint32_t>(any(4));
        const uint64_t current = master_->GetTrie().Find(one).GetFragment(slot).fragmentId;
        const size_t roll = any(8);
        // One roll in eight clears the slot, one repeats the id it holds, and the rest take a
        // fresh id. The counter moves only for a fresh one.
        const uint64_t new_id = roll == 0 ? 0 : roll == 1 ? current : next_fragment_++;
        // SetFragment refuses 0x55 unless the slot happens to hold just that id.
        const uint64_t old_id = any(8) == 0 ? 0x55 : current;
        const bool relative = flag;
        // A relative size runs from -4096 to 4096, one whole fragment either way. An absolute one
        // stays below 20480, a fragment beyond the end of slot 3.
        const int64_t size =
            relative ? static_cast<int64_t>(any(8193)) - 4096 : static_cast<int64_t>(any(5 * 4096));
        const uint32_t physical = static_cast<uint32_t>(any(1000));
        // As 4096 % 3 is 1, k = 3 is refused, unless the report gets through as a change of the
        // physical size alone, which returns before the parameters are compared.
        const uint8_t k = any(10) == 0 ? 3 : 2;
        apply = [=](Database& d, bool master) {
          d.SetFragment({.time = time,
                         .path = one,
                         .lockId = lock1,
                         .isMaster = master,
                         .index = slot,
                         .newId = new_id,
                         .oldId = old_id,
                         .physicalSize = physical,
                         .size = size,
                         .relative = relative,
                         .n = 3,
                         .k = k,
                         .q = 3,
                         .fragmentSize = 4096});
          return true;
        };
      }
    }

    std::set<uint64_t> fragments_before;
    for (auto const& [id, entry] : master_->GetFragmentIndex()) fragments_before.insert(id);
    const testing::State before = Capture(*master_, kPool, leases_);
    bool changed = false;
    const std::string refusal = testing::RefusalOf([&] { changed = apply(*master_, true); });
    // A refused change must leave the master as it was, in its captured lines and its bytes. The
    // replica is not called.
    if (!refusal.empty()) {
      ++refused_;
      const testing::State after = Capture(*master_, kPool, leases_);
      ASSERT_EQ(Difference(before.lines, after.lines), "") << refusal;
      ASSERT_TRUE(before.bytes == after.bytes) << refusal;
    } else if (changed) {
      ++applied_;
      ASSERT_EQ(testing::RefusalOf([&] { apply(*replica_, false); }), "");
    }
    // New fragments get two held chunks on both sides.
    for (auto const& [id, entry] : master_->GetFragmentIndex()) {
      // Fragments 1 and 2 from Run are indexed before the first step, so they get no chunks and
      // are not looked for in the garbage.
      if (fragments_before.count(id) != 0 || holders_.count(id) != 0) continue;
      holders_.insert(id);
      for (Database* d : {master_.get(), replica_.get()}) {
        if (FragmentChunks* chunks = d->FindFragment(id)) {
          chunks->SetServer(0, s1_);
          chunks->SetServer(1, s2_);
        }
      }
    }
    for (uint64_t id = 1; id < next_fragment_; ++id) leases_.push_back(~id);
    CheckAccounting();
    const testing::State master_state = Capture(*master_, kPool, leases_);
    const testing::State replica_state = Capture(*replica_, kPool, leases_);
    ASSERT_EQ(Difference(master_state.lines, replica_state.lines), "");
    ASSERT_TRUE(master_state.bytes == replica_state.bytes);
    leases_.resize(kFixedLeases);
  }

  // Every index entry's references are the slots naming it, every named id
  // is indexed, and the held chunks of every released fragment are garbage.
  void CheckAccounting() {
    std::map<uint64_t, uint64_t> slots;
    for (std::string const& path : kPool) {
      const FileRef record = master_->GetTrie().Find(path);
      if (!record.IsFound()) continue;
      // A stored record is expanded into a temporary file, so that both forms are walked the same
      // way.
      const Metadata::File file =
          record.file != nullptr ? *record.file : Metadata::File(*record.stored);
      for (Metadata::Fragment const& fragment : file.fragments) {
        if (fragment.fragmentId != 0) ++slots[fragment.fragmentId];
      }
    }
    std::map<uint64_t, uint64_t> references;
    for (auto const& [id, entry] : master_->GetFragmentIndex()) references[id] = entry.references;
    // Comparing whole maps also catches an indexed fragment that no slot names and a slot whose id
    // is not indexed.
    ASSERT_EQ(slots, references);
    for (uint64_t id : holders_) {
      if (master_->FindFragment(id) != nullptr) continue;
      // The chunk number sits in the low four bits: fragment 5 leaves 0x50 on s1_ and 0x51 on s2_,
      // matching the servers that Step assigned.
      ASSERT_TRUE(master_->GetGarbageHeap().Contains(id << 4, s1_)) << id;
      ASSERT_TRUE(master_->GetGarbageHeap().Contains((id << 4) | 1, s2_)) << id;
    }
  }

  void Run(bool stored, unsigned seed) {
    random_.seed(seed);
    master_ = std::make_unique<Database>();
    replica_ = std::make_unique<Database>();
    for (Database* d : {master_.get(), replica_.get()}) {
      d->GetLocksMonitor().SetClock(&testing::LeaseNow);
      d->MakeDir(1, "/");
      d->MakeDir(1, "g");
      d->SetFragment({.time = 2,
                      .path = "f0",
                      .isMaster = true,
                      .newId = 1,
                      .physicalSize = 100,
                      .size = 4096,
                      .n = 3,
                      .k = 2,
                      .q = 3,
                      .fragmentSize = 4096});
      d->SetFragment({.time = 2,
                      .path = "f0",
                      .isMaster = true,
                      .index = 1,
                      .newId = 2,
                      .physicalSize = 100,
                      .size = 5000,
                      .n = 3,
                      .k = 2,
                      .q = 3,
                      .fragmentSize = 4096});
      d->CloneFile(3, "f0", "f1");
      if (stored) snapshots_.push_back(testing::StoreTrie(d->GetTrie()));
    }
    for (uint64_t step = 1; step <= kSteps; ++step) {
      // The clock moves by 0 to 29 seconds between steps and stands still within one, so master,
      // replica and both captures see the same time.
      lease_now_ns += static_cast<int64_t>(random_() % 30) * kSecond;
      SCOPED_TRACE(step);
      // A failed ASSERT leaves just the function it is in, so the loop has to check for it here or
      // it would go on with databases that already differ.
      ASSERT_NO_FATAL_FAILURE(Step(step));
    }
    // The sequence exercised both outcomes.
    EXPECT_GT(applied_, kSteps / 10);
    EXPECT_GT(refused_, kSteps / 10);
  }

  // Must equal the number of ids that leases_ starts with, since Step cuts the list back to this
  // length.
  static constexpr size_t kFixedLeases = 1;
  std::mt19937_64 random_;
  // Run uses the ids 1 and 2 for the fragments of f0.
  uint64_t next_fragment_ = 3;
  std::set<uint64_t> holders_;
  std::vector<uint64_t> leases_ = {0x7777};
  int applied_ = 0;
  int refused_ = 0;
  std::unique_ptr<Database> master_;
  std::unique_ptr<Database> replica_;
};

TEST_F(ReplicaTest, MemoryRecords) { Run(false, 1); }
TEST_F(ReplicaTest, StoredRecords) { Run(true, 2); }

}  // namespace
}  // namespace Vardent
