// What follows this server's role as the redundancy module changes it: the
// transaction queue, which numbers changes on a main server and orders
// replays on a slave.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "requests/reported_states.h"

namespace Vardent {

// Implemented by the transaction queue and set by the wiring; called with
// the redundancy mutex held, so an implementation never waits for that
// mutex.
class RoleFollower {
 public:
  using StateType = RedundancyTraits::StateType;

  // Starts in the role of `state` (Master, Slave or Solo); a slave follows
  // `master`, an "address:port". `journal_ready`: the journal's far flush
  // or flush for the role was done already. A master's change waits at most
  // `join_wait` for the slaves to join its term.
  virtual void Start(StateType state, const std::string& master, bool journal_ready,
                     std::chrono::nanoseconds join_wait) = 0;
  // Stops in any other state; what it holds is dropped.
  virtual void StopProcessing() = 0;
  // The index that master `host` announced in its state record: its
  // election index, its next index once its term holds a change.
  virtual void OnMasterAnnounced(const std::string& host, uint64_t next) = 0;
  // Asks `master` for the transactions [from, to).
  virtual void InquireTransactions(uint64_t from, uint64_t to, const std::string& master) = 0;
  // On a master: a quorum of slaves has joined the term it started.
  virtual void OnTermJoined() = 0;

 protected:
  ~RoleFollower() = default;
};

}  // namespace Vardent
