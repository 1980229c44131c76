// What follows this server's role as the redundancy module changes it: the
// transaction queue, which numbers changes on a main server and orders
// replays on a slave; and what it tells the state exchange back.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "requests/reported_states.h"

namespace Vardent {

// Implemented by the redundancy module, given to the follower by
// SetRoleFollower.
class StateExchange {
 public:
  // A slave's journal joined its master's term: a state record says so at
  // once, from a pool thread. Never waits.
  virtual void PostStateRecord() = 0;

 protected:
  ~StateExchange() = default;
};

// Implemented by the transaction queue and set by the wiring; called with
// the redundancy mutex held, but for InquireTransactions, which a pool job
// calls, so an implementation never waits for that mutex. The redundancy
// module owns a master's term: it prepares the journal for the role before
// Start and decides when a new master's changes are numbered or refused;
// the follower numbers, holds or refuses them. The slave's side of a term
// is the follower's: it weighs its master's term against its own history,
// and joins it, takes the master's state or leaves that master (a posted
// ServerRole::GoInitial).
class RoleFollower {
 public:
  using StateType = RedundancyTraits::StateType;

  // The exchange to tell of a slave's join; null: none.
  virtual void SetExchange(StateExchange* exchange) = 0;
  // Starts in the role of `state` (Master, Slave or Solo), its journal
  // prepared for it; a slave follows `master`, an "address:port". A
  // master holds the changes pushed to it, unnumbered and in order, until
  // NumberHeld.
  virtual void Start(StateType state, const std::string& master) = 0;
  // Stops in any other state; what it holds is dropped.
  virtual void StopProcessing() = 0;
  // The election index that master `host` announced in its state record.
  virtual void OnMasterAnnounced(const std::string& host, uint64_t announced) = 0;
  // Asks `master` for the transactions [from, to).
  virtual void InquireTransactions(uint64_t from, uint64_t to, const std::string& master) = 0;
  // On a master: its slaves joined the term; numbers what it holds, in
  // order, then everything pushed after.
  virtual void NumberHeld() = 0;
  // On a slave: since when it has been unable to take its master's
  // replays: it asked for a gap behind later ones it holds or refused, or
  // waits for the first answer of a master that announced itself, and
  // neither its next index moved nor a replay came since, as seen at these
  // calls. The zero time when it is not, while it downloads its master's
  // state, and while it is busy (writing a snapshot): a slave that
  // exchanges records but takes no replay is not to be counted for long.
  // Never waits.
  virtual Clock::time_point StalledSince() = 0;
  // On a slave stalled for half its patience: asks its master at once for
  // what it lacks, as its inquiry timer would later. An inquiry a master
  // answers while it writes a snapshot sends nothing, and the timer may
  // come after the patience ends. Never waits.
  virtual void InquireAgain() = 0;
  // On a master whose slaves have not joined: refuses, unnumbered, the
  // changes held since before `arrived_before`. Skipped while the
  // follower is busy; the next call refuses them.
  virtual void RefuseHeldBefore(Clock::time_point arrived_before) = 0;

 protected:
  ~RoleFollower() = default;
};

}  // namespace Vardent
