// Lock leases: which lock ids of a file are still in force, and the lock
// checks and changes the namespace handlers make under them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/database/file_ref.h"
#include "statistics/flow.h"

namespace Vardent {

namespace Xml {
class Section;
}

// The level of a file's first lock id, and the type of a lock request.
enum class LockLevel : uint8_t {
  ro = 0,         // shared: up to MaxSharedLocks holders
  rw_normal = 1,  // one writer beside the shared holders
  rw_excl = 2,    // the only holder
  none = 3,       // an open or create request that takes no lock
};

// The lock ids of a file are part of its record (journaled, replicated,
// stored): the first has the record's lockLevel, every further one is a
// shared holder; an empty list is unlocked whatever the level says. Whether
// an id is still in force is not part of the record: its lease, the time it
// was last taken or used on this server's monotonic clock, lives only here.
// A lease is live while now - LocksTimeout < its time (signed 64-bit); an id
// without one is expired.
//
// Only the master judges leases (checkLeases); a slave or the journal replay
// applies the master's decisions, whose evictions travel in the lock
// request's unlock id. Checks come before changes and leave everything as it
// was when they throw 0x980410 (locked) or 0x980411 (wrong id or type).
//
// Unlock leaves an id's lease behind, and the master gives every new lock a
// new id, so the table would grow for ever: entries older than twice
// LocksTimeout are swept out whenever the table has doubled since the last
// sweep. Missing and expired mean the same to every check, so a sweep changes
// no decision, only which of several expired shared holders is evicted.
//
// No lock of its own: the database mutex guards every call. Log context
// "LocksMonitor"; statistic "Locks" follows the number of leases.
class LocksMonitor : public LoggingLib::LoggingClass {
 public:
  static constexpr int64_t kDefaultLocksTimeout = 120'000'000'000;
  static constexpr uint64_t kDefaultMaxSharedLocks = 10;
  // A record holds at most 65535 ids: the writer and this many shared ones.
  static constexpr uint64_t kMaxMaxSharedLocks = 65534;
  // No sweep below this many leases.
  static constexpr size_t kMinSweepSize = 1024;

  // The lock state of either form of a record; the ids stay where they are.
  class LockState {
   public:
    explicit LockState(FileRef const& file);
    // 0 for an empty list.
    uint8_t GetLevel() const { return count_ == 0 ? 0 : level_; }
    size_t Count() const { return count_; }
    uint64_t Id(size_t index) const {
      return memory_ != nullptr ? memory_[index] : stored_->GetLockId(index);
    }
    bool Holds(uint64_t id) const;
    // The shared holders are the ids from here on.
    size_t FirstShared() const { return GetLevel() == 1 ? 1 : 0; }

   private:
    uint8_t level_ = 0;
    size_t count_ = 0;
    uint64_t const* memory_ = nullptr;
    Metadata::FileRecord const* stored_ = nullptr;
  };

  LocksMonitor();
  LocksMonitor(LocksMonitor const&) = delete;
  LocksMonitor& operator=(LocksMonitor const&) = delete;

  // Checks. `path` only names the file in errors. A check may set the
  // unlock id `unlockId` to a shared holder it evicts.
  void CheckLock(FileRef const& file, std::string_view path, uint8_t type, uint64_t id,
                 uint64_t& unlockId, bool checkLeases, bool mustHold);
  void CheckLockShared(LockState const& state, std::string_view path, uint64_t id,
                       uint64_t& unlockId, bool checkLeases);
  // For a change made under lock id `id` (0: none given); checkAll demands
  // that every other lease has expired.
  void Check(FileRef const& file, std::string_view path, uint64_t id, bool checkLeases,
             bool checkAll);
  // Throws when any id but `skip` has a live lease.
  void CheckTimes(LockState const& state, std::string_view path, uint64_t skip);
  // Whether the file holds another id besides `id`, which it must hold.
  bool CheckUnlock(FileRef const& file, std::string_view path, uint64_t id);
  void GetLockInfo(FileRef const& file, std::string_view path, uint64_t id, uint8_t& level);

  // Changes of an in-memory record; each returns whether its lock state
  // changed. Lock renews the lease of `id` for types 0 to 2 and releases
  // `unlockId` for type 0.
  bool Lock(Metadata::File& file, uint8_t type, uint64_t id, uint64_t unlockId);
  bool LockShared(Metadata::File& file, uint64_t id, uint64_t unlockId);
  bool LockNormal(Metadata::File& file, uint64_t id);
  bool LockExclusive(Metadata::File& file, uint64_t id);
  // Takes `id` out of the list; its lease stays.
  void Unlock(Metadata::File& file, uint64_t id);
  // After a change under lock id `id` that Check accepted: renews its lease
  // and, with takeOver, drops every other id; with id 0 drops the expired
  // writer (or, with takeOver, every id).
  void RefreshLocks(Metadata::File& file, uint64_t id, bool takeOver);
  // Forgets the leases of every id the file lists; the record stays.
  void ForgetLocks(FileRef const& file);
  // Rebuilds one lock of an older snapshot; gives it no lease.
  void Restore(Metadata::File& file, std::string_view path, uint8_t type, uint64_t id);
  // Forgets every lease.
  void Reset();

  // Reads "LocksTimeout" (required duration) and "MaxSharedLocks" (optional,
  // 1 to 65534), direct children of the service section; applies them only
  // when both are good, otherwise throws and keeps the previous values.
  void Configure(Xml::Section const& section);

  int64_t GetLocksTimeout() const { return locks_timeout_; }
  uint64_t GetMaxSharedLocks() const { return max_shared_locks_; }
  size_t LeaseCount() const { return leases_.size(); }
  bool HasLease(uint64_t id) const { return leases_.count(id) != 0; }
  // Seam for tests: the clock of the leases.
  void SetClock(ClockFunction clock) { clock_ = clock; }

 private:
  int64_t Now() const { return clock_().time_since_epoch().count(); }
  bool IsLive(uint64_t id, int64_t now) const;
  void Renew(uint64_t id, int64_t now);
  void Forget(uint64_t id) { leases_.erase(id); }
  // Posts the number of leases unless it is the one posted last: most
  // changes renew a lease or take none.
  void UpdateStatistic() {
    if (leases_.size() == posted_leases_) return;
    posted_leases_ = leases_.size();
    statistic_->Set(static_cast<int64_t>(posted_leases_));
  }
  // Logs the rejection at Minor, then throws it.
  template <class E>
  [[noreturn]] void Reject(E const& error) const;
  void LogEviction(uint64_t id, std::string_view path) const;

  int64_t locks_timeout_ = kDefaultLocksTimeout;
  uint64_t max_shared_locks_ = kDefaultMaxSharedLocks;
  std::unordered_map<uint64_t, int64_t> leases_;  // lock id -> time last taken or used
  size_t sweep_at_ = kMinSweepSize;               // sweep when the table reaches this size
  std::shared_ptr<StatisticLib::Flow> statistic_;
  size_t posted_leases_ = SIZE_MAX;  // none posted yet
  ClockFunction clock_ = &Clock::now;
};

}  // namespace Vardent
