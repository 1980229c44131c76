// Lock leases: the checks, the changes of a record's lock list, and the lease table.
#include "metadata_server/database/locks_monitor.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/xmlloader.h"
#include "logging_lib/log_context.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/locks_monitor";
constexpr unsigned kLockedCode = 0x980410;
constexpr unsigned kWrongIdCode = 0x980411;
constexpr size_t kInitialBuckets = 10;

// The levels as bytes, the form in which lock types arrive here and records keep them, so that
// they can serve as case labels.
constexpr uint8_t kShared = static_cast<uint8_t>(LockLevel::ro);
constexpr uint8_t kNormal = static_cast<uint8_t>(LockLevel::rw_normal);
constexpr uint8_t kExclusive = static_cast<uint8_t>(LockLevel::rw_excl);

// The rejections, each raised where its site's literals are kept.
#define LOCKS_REJECT(code, line, function, message, ...) \
  Reject(VARDENT_ERROR(code, kSourceFile, line, function, message, __VA_ARGS__))

// An empty list is unlocked whatever its level says; a change starts from that.
void NormaliseLevel(Metadata::File& file) {
  // The methods that change a record run this first, so afterwards a level other than shared
  // proves that the list has a front element to read.
  if (file.lockIds.empty()) file.lockLevel = kShared;
}

}  // namespace

// A view that points into the record's own id list instead of copying it, so it must not be used
// after that list changes. A file in memory takes precedence over a stored one.
LocksMonitor::LockState::LockState(FileRef const& file) {
  if (file.file != nullptr) {
    level_ = file.file->lockLevel;
    count_ = file.file->lockIds.size();
    memory_ = file.file->lockIds.data();
  } else if (file.stored != nullptr) {
    level_ = file.stored->GetLockLevel();
    count_ = file.stored->GetLockCount();
    stored_ = file.stored;
  }
}

bool LocksMonitor::LockState::Holds(uint64_t id) const {
  for (size_t i = 0; i < count_; ++i) {
    if (Id(i) == id) return true;
  }
  return false;
}

LocksMonitor::LocksMonitor()
    : leases_(kInitialBuckets), statistic_(StatisticLib::MakeFlow("Locks")) {
  leases_.max_load_factor(1.0f);
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("LocksMonitor"))));
}

// Logs the error, then throws it. Callers rely on never getting control back: Restore, for one,
// inserts the id right after its checks.
template <class E>
void LocksMonitor::Reject(E const& error) const {
  VARDENT_LOG(*this, LoggingLib::Minor, "%1%", error);
  throw error;
}

void LocksMonitor::LogEviction(uint64_t id, std::string_view path) const {
  VARDENT_LOG(*this, LoggingLib::Event, "Expired lock ID 0x%x1% is removed from file '%2%'.", id,
              path);
}

// An id without a lease counts as expired. The bound is strict: with a timeout of 30, a lease
// renewed at 100 is live at 129 (99 < 100) and expired at 130.
bool LocksMonitor::IsLive(uint64_t id, int64_t now) const {
  const auto lease = leases_.find(id);
  return lease != leases_.end() && SubtractSaturated(now, locks_timeout_) < lease->second;
}

// Besides setting the lease, this bounds the table: once it reaches sweep_at_ entries, leases
// older than two timeouts are erased. IsLive already answers false for those, so the sweep does
// not change its answers.
void LocksMonitor::Renew(uint64_t id, int64_t now) {
  leases_.insert_or_assign(id, now);
  if (leases_.size() < sweep_at_) return;
  const int64_t oldest = SubtractSaturated(now, AddSaturated(locks_timeout_, locks_timeout_));
  std::erase_if(leases_, [oldest](auto const& lease) { return lease.second < oldest; });
  // Twice the survivors, so the table has to double before the next full pass and the cost of
  // sweeping spreads over many renewals. With 5000 left, the next sweep comes at 10000 entries,
  // unless the minimum is higher.
  sweep_at_ = std::max(kMinSweepSize, 2 * leases_.size());
}

// Decides whether `id` may take a lock of `type`, without touching the record; a refusal throws.
// `unlockId` goes both ways: a shared lock may name a holder to release, and CheckLockShared may
// write there the holder it evicts.
void LocksMonitor::CheckLock(FileRef const& file, std::string_view path, uint8_t type, uint64_t id,
                             uint64_t& unlockId, bool checkLeases, bool mustHold) {
  const LockState state(file);
  // Zero is never a valid id, which lets other code use it for "none". With `mustHold`, the id has
  // to be in the list already, as for a renewal.
  if (id == 0 || (mustHold && !state.Holds(id))) {
    LOCKS_REJECT(kWrongIdCode, 117, "CheckLock", "Invalid lock ID 0x%x1% for '%2%'.", id, path);
  }
  switch (type) {
    case kNormal:
      if (unlockId != 0) {
        LOCKS_REJECT(kWrongIdCode, 122, "CheckLock", "Invalid unlock ID 0x%x1% for '%2%'.",
                     unlockId, path);
      }
      // Shared holders never block a writer.
      if (checkLeases && state.GetLevel() != kShared && state.Id(0) != id &&
          IsLive(state.Id(0), Now())) {
        LOCKS_REJECT(kLockedCode, 129, "CheckLock", "File '%1%' is locked.", path);
      }
      return;
    case kShared:
      CheckLockShared(state, path, id, unlockId, checkLeases);
      return;
    case kExclusive:
      if (unlockId != 0) {
        LOCKS_REJECT(kWrongIdCode, 137, "CheckLock", "Invalid unlock ID 0x%x1% for '%2%'.",
                     unlockId, path);
      }
      // An exclusive lock tolerates no other live holder, shared ones included, so every lease but
      // its own is checked.
      if (checkLeases) CheckTimes(state, path, id);
      return;
    default:
      LOCKS_REJECT(kWrongIdCode, 143, "CheckLock", "Invalid lock type %1% for '%2%'.", type, path);
  }
}

void LocksMonitor::CheckLockShared(LockState const& state, std::string_view path, uint64_t id,
                                   uint64_t& unlockId, bool checkLeases) {
  if (state.GetLevel() == kExclusive) {
    if (unlockId != 0) {
      LOCKS_REJECT(kWrongIdCode, 152, "CheckLockShared", "Invalid unlock ID 0x%x1% for '%2%'.",
                   unlockId, path);
    }
    // An expired exclusive holder is replaced.
    if (checkLeases && state.Id(0) != id && IsLive(state.Id(0), Now())) {
      LOCKS_REJECT(kLockedCode, 158, "CheckLockShared", "File '%1%' is locked.", path);
    }
    return;
  }
  const size_t first_shared = state.FirstShared();
  // A swap of one shared id for another. The writer's id is outside the searched range and cannot
  // be released this way, nor can the id being locked.
  if (unlockId != 0) {
    bool shared_holder = false;
    for (size_t i = first_shared; i < state.Count() && !shared_holder; ++i) {
      shared_holder = state.Id(i) == unlockId;
    }
    if (unlockId == id || !shared_holder) {
      LOCKS_REJECT(kWrongIdCode, 169, "CheckLockShared", "Invalid unlock ID 0x%x1% for '%2%'.",
                   unlockId, path);
    }
    return;  // the unlock id is released, so no limit applies
  }
  if (!checkLeases) return;
  const size_t holders = state.Count() - first_shared;
  if (holders < max_shared_locks_) return;

  // At the limit: evict the holder without a lease, else the oldest if it expired.
  const int64_t now = Now();
  // Zero stands for "no candidate yet", which works because CheckLock and Restore turn away id 0.
  uint64_t oldest = 0;
  int64_t oldest_time = 0;
  for (size_t i = first_shared; i < state.Count(); ++i) {
    const uint64_t holder = state.Id(i);
    if (holder == id) return;  // a renewal
    const auto lease = leases_.find(holder);
    if (lease == leases_.end()) {
      unlockId = holder;
      LogEviction(holder, path);
      return;
    }
    if (oldest == 0 || lease->second < oldest_time) {
      oldest = holder;
      oldest_time = lease->second;
    }
  }
  // The same test as IsLive, on the oldest lease only: if that one is live, so are the rest. With
  // a timeout of 30 at time 200, an oldest lease of 175 rejects the request (170 < 175), while one
  // of 165 is evicted.
  if (SubtractSaturated(now, locks_timeout_) < oldest_time) {
    LOCKS_REJECT(kLockedCode, 196, "CheckLockShared",
                 "%1% shared locks already exist for file '%2%'.", holders, path);
  }
  unlockId = oldest;
  LogEviction(oldest, path);
}

// Checks an access to the file, not a new lock. Id 0 means the caller holds none, and then only a
// live writer or exclusive holder stands in the way, unless `checkAll` makes any other live lease
// an obstacle.
void LocksMonitor::Check(FileRef const& file, std::string_view path, uint64_t id, bool checkLeases,
                         bool checkAll) {
  const LockState state(file);
  if (id != 0 && !state.Holds(id)) {
    LOCKS_REJECT(kWrongIdCode, 207, "Check", "Wrong lock ID 0x%x1% for file '%2%'.", id, path);
  }
  if (!checkLeases) return;
  if (checkAll) {
    CheckTimes(state, path, id);
    return;
  }
  // A held id passes whatever the other leases are.
  if (id == 0 && state.GetLevel() != kShared && IsLive(state.Id(0), Now())) {
    LOCKS_REJECT(kLockedCode, 216, "Check", "File '%1%' is locked.", path);
  }
}

// Rejects if any holder but `skip` has a live lease. A `skip` of 0 exempts nobody, as 0 is not a
// holder's id.
void LocksMonitor::CheckTimes(LockState const& state, std::string_view path, uint64_t skip) {
  const int64_t now = Now();
  for (size_t i = 0; i < state.Count(); ++i) {
    const uint64_t id = state.Id(i);
    if (id != skip && IsLive(id, now)) {
      LOCKS_REJECT(kLockedCode, 225, "CheckTimes", "File '%1%' is locked.", path);
    }
  }
}

bool LocksMonitor::CheckUnlock(FileRef const& file, std::string_view path, uint64_t id) {
  const LockState state(file);
  if (id == 0 || !state.Holds(id)) {
    LOCKS_REJECT(kWrongIdCode, 233, "CheckUnlock", "Wrong lock ID 0x%x1% for file '%2%'.", id,
                 path);
  }
  // True when other holders remain once this id is gone.
  return state.Count() >= 2;
}

void LocksMonitor::GetLockInfo(FileRef const& file, std::string_view path, uint64_t id,
                               uint8_t& level) {
  const LockState state(file);
  if (!state.Holds(id)) {
    LOCKS_REJECT(kWrongIdCode, 243, "GetLockInfo", "Wrong lock ID 0x%x1% for file '%2%'", id, path);
  }
  // The record's level describes its first id; those behind it are shared. For ids {7, 9} at
  // rw_normal, 7 gets rw_normal and 9 gets ro.
  level = state.Id(0) == id ? state.GetLevel() : kShared;
}

// Applies a lock and returns whether the record changed. It does not ask whether the holders it
// displaces are still live, so CheckLock has to pass beforehand.
bool LocksMonitor::Lock(Metadata::File& file, uint8_t type, uint64_t id, uint64_t unlockId) {
  bool changed = false;
  switch (type) {
    case kNormal:
      changed = LockNormal(file, id);
      break;
    case kExclusive:
      changed = LockExclusive(file, id);
      break;
    case kShared:
      changed = LockShared(file, id, unlockId);
      break;
    default:
      return false;
  }
  // Renewed after the change, because LockExclusive passes all former holders to Forget, possibly
  // this id too. The lease is renewed even when the record stays as it was.
  Renew(id, Now());
  UpdateStatistic();
  return changed;
}

bool LocksMonitor::LockNormal(Metadata::File& file, uint64_t id) {
  NormaliseLevel(file);
  auto& ids = file.lockIds;
  if (ids.empty()) {
    ids.push_back(id);
  } else if (ids.front() != id) {
    // The id may already be a shared holder; removing it first keeps it from being listed twice.
    // Shared {3, 5, 8} with id 8 becomes {3, 5}, then {8, 3, 5}; if 3 was the writer, the result
    // is {8, 5}.
    ids.erase(std::remove(ids.begin() + 1, ids.end(), id), ids.end());
    if (file.lockLevel == kShared) {
      ids.insert(ids.begin(), id);  // the old first id stays a shared holder
    } else {
      Forget(ids.front());
      ids.front() = id;
    }
  } else if (file.lockLevel == kNormal) {
    return false;
  }
  file.lockLevel = kNormal;
  return true;
}

bool LocksMonitor::LockExclusive(Metadata::File& file, uint64_t id) {
  NormaliseLevel(file);
  auto& ids = file.lockIds;
  if (file.lockLevel == kExclusive && ids.size() == 1 && ids.front() == id) return false;
  for (uint64_t held : ids) Forget(held);
  ids.assign(1, id);
  file.lockLevel = kExclusive;
  return true;
}

bool LocksMonitor::LockShared(Metadata::File& file, uint64_t id, uint64_t unlockId) {
  NormaliseLevel(file);
  auto& ids = file.lockIds;
  // An exclusive record has a single id, so it is either replaced or, if it is the caller's own,
  // lowered to shared. `unlockId` plays no part here.
  if (file.lockLevel == kExclusive) {
    if (ids.front() != id) {
      Forget(ids.front());
      ids.front() = id;
    }
    file.lockLevel = kShared;
    return true;
  }
  if (unlockId != 0) {
    // Skips the writer, so its id counts as not found and the record is left alone.
    const auto shared = ids.begin() + (file.lockLevel == kNormal ? 1 : 0);
    const auto found = std::find(shared, ids.end(), unlockId);
    if (found == ids.end()) return false;
    ids.erase(found);
    Forget(unlockId);
  }
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    ids.push_back(id);
    return true;
  }
  if (file.lockLevel == kNormal && ids.front() == id) {  // the writer turns shared
    // {4, 6, 9} with writer 4 becomes {6, 9, 4}, all shared.
    std::rotate(ids.begin(), ids.begin() + 1, ids.end());
    file.lockLevel = kShared;
    return true;
  }
  // The id was a shared holder already, so the record differs only if `unlockId` was taken out
  // above.
  return unlockId != 0;
}

void LocksMonitor::Unlock(Metadata::File& file, uint64_t id) {
  auto& ids = file.lockIds;
  const auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) return;
  // The level belonged to the first id; whoever moves to the front was a shared holder. This must
  // be tested before the erase, which invalidates `found`.
  if (found == ids.begin()) file.lockLevel = kShared;
  ids.erase(found);
}

// Brings the locks in line with an access under `id`, or under none when it is 0. With `takeOver`
// no other holder survives; without it, a non-zero id merely has its lease renewed.
void LocksMonitor::RefreshLocks(Metadata::File& file, uint64_t id, bool takeOver) {
  NormaliseLevel(file);
  auto& ids = file.lockIds;
  if (id == 0) {
    if (takeOver) {
      for (uint64_t held : ids) Forget(held);
      ids.clear();
    } else if (file.lockLevel != kShared) {  // an expired writer that Check let through
      Forget(ids.front());
      ids.erase(ids.begin());
    }
    file.lockLevel = kShared;
  } else {
    if (takeOver) {
      if (ids.empty()) {
        ids.push_back(id);
        file.lockLevel = kShared;
      } else if (ids.front() == id) {
        // The caller is first, so the record's level is its own and stays; only those behind it
        // go.
        for (auto other = ids.begin() + 1; other != ids.end(); ++other) Forget(*other);
        ids.resize(1);
      } else {
        // The id may be among those forgotten here; the Renew below gives it a lease again.
        for (uint64_t held : ids) Forget(held);
        ids.assign(1, id);
        file.lockLevel = kShared;
      }
    }
    Renew(id, Now());
  }
  UpdateStatistic();
}

// Forgets the holders' ids but leaves the record's list as it is, so it also works for a stored
// file.
void LocksMonitor::ForgetLocks(FileRef const& file) {
  const LockState state(file);
  for (size_t i = 0; i < state.Count(); ++i) Forget(state.Id(i));
  UpdateStatistic();
}

// Puts a lock back into a record without giving it a lease, so IsLive answers false for the id
// until something renews it. Unlike Lock, it never displaces a holder: a conflict is rejected.
void LocksMonitor::Restore(Metadata::File& file, std::string_view path, uint8_t type, uint64_t id) {
  NormaliseLevel(file);
  auto& ids = file.lockIds;
  if (id == 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
    LOCKS_REJECT(kWrongIdCode, 376, "Restore", "Duplicate lock ID 0x%x1% for '%2%'.", id, path);
  }
  switch (type) {
    case kNormal:
      if (file.lockLevel != kShared) {
        LOCKS_REJECT(kLockedCode, 381, "Restore", "File '%1%' is locked.", path);
      }
      // At the front, where the writer belongs; shared ids restored earlier move behind it, so the
      // two kinds can be restored in either order.
      ids.insert(ids.begin(), id);
      file.lockLevel = kNormal;
      return;
    case kExclusive:
      if (!ids.empty()) LOCKS_REJECT(kLockedCode, 387, "Restore", "File '%1%' is locked.", path);
      ids.push_back(id);
      file.lockLevel = kExclusive;
      return;
    case kShared:
      if (file.lockLevel == kExclusive) {
        LOCKS_REJECT(kLockedCode, 393, "Restore", "File '%1%' is locked.", path);
      }
      // The level needs no change: it is shared for an empty list, or stays normal for the writer
      // in front.
      ids.push_back(id);
      return;
    default:
      LOCKS_REJECT(kWrongIdCode, 398, "Restore", "Invalid lock type %1% for '%2%'.", type, path);
  }
}

void LocksMonitor::Reset() {
  leases_.clear();
  // A threshold raised by the old table would let the new one grow as large before its first
  // sweep.
  sweep_at_ = kMinSweepSize;
  posted_leases_ = 0;
  statistic_->Set(0);
}

void LocksMonitor::Configure(Xml::Section const& section) {
  std::chrono::nanoseconds timeout{0};
  Xml::Parameter<std::chrono::nanoseconds>("LocksTimeout", &timeout).Do(section);
  // Starts from the current limit, which therefore stays when the element is absent; the timeout
  // above starts from zero instead.
  uint64_t max_shared = max_shared_locks_;
  if (const auto element = section.FindChild("MaxSharedLocks")) {
    Xml::LoadParameter<uint64_t>(max_shared, *element, [](uint64_t const& value) {
      return value >= 1 && value <= kMaxMaxSharedLocks;
    });
  }
  // Assigned only after both values are read, so if reading one throws, the old pair stays in
  // force. The timeout is kept in nanoseconds.
  locks_timeout_ = timeout.count();
  max_shared_locks_ = max_shared;
}

}  // namespace Vardent
