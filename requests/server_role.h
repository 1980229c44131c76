// What the rooms below the redundancy module need of this server's role in
// its group, and the one role the server has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "requests/reported_states.h"

namespace Vardent {

// Implemented by the redundancy module, which owns the role; the disk
// monitor, the servers monitor, the journal and the transactions reach it
// only through this. Every call may race a change of the role: what it
// returns may be stale at once.
class ServerRole {
 public:
  using StateType = RedundancyTraits::StateType;

  virtual StateType GetState() const = 0;
  // Master or Solo.
  virtual bool IsMain() const = 0;
  // The slaves a master replicates to; the set handed out never changes.
  virtual std::shared_ptr<const std::set<std::string>> GetSlaves() = 0;
  virtual size_t GetSlaveCount() = 0;
  // The next index the journal of `host` takes, as its latest record
  // says, while it is a slave of this master; 0 when it is not; nullopt
  // when the state exchange is busy: ask again later.
  virtual std::optional<uint64_t> GetSlaveIndex(const std::string& host) = 0;
  // The slaves a change needs to be decided: at least 1.
  virtual uint64_t GetRequiredSlaves() const = 0;
  // Give up the role until the next election, unless Disabled. May take
  // locks that callers hold: see PostGoInitial.
  virtual void GoInitial() = 0;
  // A number for the master's term this server holds, new each time it
  // enters Master; 0 in any other role. Read without a lock: it may change
  // right after.
  virtual uint64_t CurrentTerm() const = 0;
  // GoInitial while the server is still master of `term`, the term that
  // sent a change its slaves did not take. A later term, and any other
  // role, began from a state of their own (the later term's slaves joined
  // its far flush): that failure undoes nothing of theirs. Same locks as
  // GoInitial.
  virtual void LeaveTerm(uint64_t term) = 0;
  // Out of the election for good. Same locks: see PostDisableReplication.
  virtual void Disable() = 0;

  // The role the server was wired with; null before and after, and in the
  // tests of a single room, where the lower rooms act as on a server that
  // has no role yet.
  static ServerRole* Get();
  // Set by the wiring; `role` outlives every use until it is set again.
  static void Set(ServerRole* role);

 protected:
  ~ServerRole() = default;
};

// The state of the wired role, Initial without one.
RedundancyTraits::StateType CurrentRoleState();

// GoInitial and Disable on a pool thread, for callers that may hold locks
// which the state change, taking the replication mutex first, also takes.
// Nothing without a thread pool or a role.
void PostGoInitial();
void PostDisableReplication();

}  // namespace Vardent
