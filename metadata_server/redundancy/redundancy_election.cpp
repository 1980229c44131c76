// The election step on the peer list, its predicates, following a master
// and the slaves set.
#include <algorithm>
#include <sstream>

#include "common/thread_pool.h"
#include "logging_lib/level.h"
#include "metadata_server/redundancy/redundancy.h"

namespace Vardent {

const char* StateName(RedundancyTraits::StateType state) {
  static constexpr const char* kNames[] = {"Initial", "Proposed", "Master",
                                           "Slave",   "Solo",     "Disabled"};
  return state <= RedundancyTraits::Disabled ? kNames[state] : "Unknown";
}

void Redundancy::CheckState(uint64_t previous_count) {
  own_.election_index = ElectionIndex();
  // The switch weighs the list again once it is done.
  if (switching_) return;
  const uint64_t size = peers_.size() + 1;
  const bool changed = size != previous_count;
  const StateType before = GetState();
  switch (before) {
    case RedundancyTraits::Initial: {
      const Clock::time_point now = clock_();
      // Three servers that all wait need not wait InitialStateTimeout.
      const bool none_follows = std::none_of(peers_.begin(), peers_.end(), [](const PeerInfo& p) {
        return p.state == RedundancyTraits::Master || p.state == RedundancyTraits::Slave;
      });
      if (size == 3 && none_follows && deadline_ != Clock::time_point{}) {
        deadline_ = std::min(deadline_, now + 2 * send_period_.Get());
      }
      // A master that the records show holding its quorum is followed at
      // once, whatever the indexes: there is no election to wait for. The
      // queue weighs the master's term at its first answer: a deposed
      // master, whose journal ends before the far flush that began that
      // term, takes the master's state; a server whose history runs past
      // all the master shows leaves it (MastersTermIsEarlier). One that no
      // record shows holding its quorum may have lost it while it stood
      // still: it is followed only past the deadline, still before a
      // proposal of this server's own.
      const bool waiting = deadline_ != Clock::time_point{} && deadline_ > now;
      auto master = peers_.begin();
      while (master != peers_.end() && (master->state != RedundancyTraits::Master ||
                                        (waiting && !HoldsQuorum(master->host)))) {
        ++master;
      }
      if (waiting && master == peers_.end()) break;
      if (HasMasterConflict()) break;
      if (master != peers_.end()) {
        const PeerInfo entry = *master;
        ChangeStateLocked(RedundancyTraits::Slave, entry.host, {});
        FollowMaster(entry);
      } else if (CanPropose()) {
        ChangeStateLocked(RedundancyTraits::Proposed, own_.host, {});
      } else if (const PeerInfo* candidate = FirstCandidate()) {
        const PeerInfo master = *candidate;
        ChangeStateLocked(RedundancyTraits::Slave, master.host, {});
        FollowMaster(master);
      }
      break;
    }
    case RedundancyTraits::Proposed:
      if (changed) {
        VARDENT_LOG(*this, LoggingLib::Info, "Servers count changed (%1% -> %2%).", previous_count,
                    size);
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      } else if (AnotherMasterExists()) {
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      } else if (CountOwnSlaves() >= GetRequiredSlaves()) {
        // Its far flush, begun with the proposal, is done or still being
        // written: then the role is taken when it is done.
        if (proposal_prepared_) {
          TakePreparedRole(RedundancyTraits::Master, own_.host, PeerHosts());
        } else if (!ProposalPreparing()) {
          ChangeStateLocked(RedundancyTraits::Master, own_.host, PeerHosts());
        }
        own_.election_index = ElectionIndex();
      }
      break;
    case RedundancyTraits::Master:
      if (HasMasterConflict()) {
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      } else if (CountOwnSlaves() >= GetRequiredSlaves()) {
        if (changed) UpdateSlaves();
        CheckTermJoined();
      } else {
        VARDENT_LOG(*this, LoggingLib::Info, "Slaves disappeared.");
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      }
      break;
    case RedundancyTraits::Slave: {
      const std::string& followed = own_.master;
      const auto master =
          std::find_if(peers_.begin(), peers_.end(), [&followed](const PeerInfo& p) {
            return (p.state == RedundancyTraits::Proposed || p.state == RedundancyTraits::Master) &&
                   p.host == followed;
          });
      if (master == peers_.end()) {
        VARDENT_LOG(*this, LoggingLib::Info, "Master disappeared.");
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      } else if (HasMasterConflict()) {
        ChangeStateLocked(RedundancyTraits::Initial, "", {});
      } else {
        FollowMaster(*master);
      }
      break;
    }
    default:
      // Solo has no peers; Disabled stays out of the election.
      break;
  }
  if (GetState() == before) return;
  VARDENT_LOG(*this, LoggingLib::Raredump, "Redundancy state changed:\n\tHost\tState\tMaster.\n%1%",
              DumpServers());
  if (ThreadPool* const pool = ThreadPool::Instance()) pool->Post([this] { SendNow(); });
}

bool Redundancy::CanPropose() const {
  uint64_t others = 0;
  for (const PeerInfo& peer : peers_) {
    if (peer.state == RedundancyTraits::Disabled) continue;
    ++others;
    const bool wins = own_.election_index > peer.election_index ||
                      (own_.election_index == peer.election_index && own_.host <= peer.host);
    if (!wins) return false;
  }
  return others >= GetRequiredSlaves();
}

bool Redundancy::HasMasterConflict() const {
  std::string remembered;
  auto conflicts = [this, &remembered](const RedundancyTraits::Info& entry) {
    if (entry.state != RedundancyTraits::Master && entry.state != RedundancyTraits::Slave) {
      return false;
    }
    if (entry.master == remembered) return false;
    if (remembered.empty()) {
      remembered = entry.master;
      return false;
    }
    VARDENT_LOG(*this, LoggingLib::Major, "Master conflict detected: %1% vs %2%.", remembered,
                entry.master);
    return true;
  };
  for (const PeerInfo& peer : peers_) {
    if (conflicts(peer)) return true;
  }
  RedundancyTraits::Info own = own_;
  own.state = GetState();
  return conflicts(own);
}

bool Redundancy::AnotherMasterExists() const {
  auto other = [this, own = own_.host](const RedundancyTraits::Info& entry) {
    if (entry.state != RedundancyTraits::Master && entry.state != RedundancyTraits::Slave) {
      return false;
    }
    if (entry.master == own) return false;
    VARDENT_LOG(*this, LoggingLib::Info, "Another master already exists: %1%.", entry.master);
    return true;
  };
  // The own entry is Proposed here, so only the peers can name another.
  return std::any_of(peers_.begin(), peers_.end(), other);
}

uint64_t Redundancy::CountSlavesOf(const std::string& host) const {
  return static_cast<uint64_t>(
      std::count_if(peers_.begin(), peers_.end(), [&host](const PeerInfo& p) {
        return p.state == RedundancyTraits::Slave && p.master == host;
      }));
}

uint64_t Redundancy::CountOwnSlaves() const { return CountSlavesOf(own_.host); }

bool Redundancy::HoldsQuorum(const std::string& master) const {
  return CountSlavesOf(master) >= GetRequiredSlaves();
}

const PeerInfo* Redundancy::FirstCandidate() const {
  for (const PeerInfo& peer : peers_) {
    if (peer.state == RedundancyTraits::Proposed || peer.state == RedundancyTraits::Master) {
      return &peer;
    }
  }
  return nullptr;
}

void Redundancy::FollowMaster(const PeerInfo& entry) {
  if (entry.state != RedundancyTraits::Master) return;
  // A queue still waiting for its start would drop the answer.
  if (switching_ || GetState() != RedundancyTraits::Slave) return;
  RoleFollower* const queue = follower_;
  if (queue == nullptr) return;
  // Every record tells how far the master is; replays lost on the way are
  // asked for once the queue stops moving short of it. It never waits for
  // the queue's mutex.
  queue->OnMasterAnnounced(entry.host, entry.election_index);
  if (inquired_) return;
  inquired_ = true;
  // The transactions this server lacks come from the master. Once, on a
  // pool thread: the queue's mutex may be held through a snapshot.
  auto inquire = [queue, host = entry.host, announced = entry.election_index,
                  from = own_.election_index] {
    queue->InquireTransactions(from, announced, host);
  };
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post(std::move(inquire));
  } else {
    inquire();
  }
}

std::set<std::string> Redundancy::PeerHosts() const {
  std::set<std::string> hosts;
  for (const PeerInfo& peer : peers_) hosts.insert(peer.host);
  return hosts;
}

void Redundancy::UpdateSlaves() {
  const std::set<std::string> slaves = PeerHosts();
  SetSlaves(slaves);
  VARDENT_LOG(*this, LoggingLib::Raredump, "Have %1% slaves.",
              static_cast<uint64_t>(slaves.size()));
}

std::string Redundancy::DumpServers() const {
  std::ostringstream table;
  auto line = [&table](const RedundancyTraits::Info& entry) {
    table << '\t' << entry.host << '\t' << StateName(entry.state) << '\t' << entry.master << '\n';
  };
  for (const PeerInfo& peer : peers_) line(peer);
  RedundancyTraits::Info own = own_;
  own.state = GetState();
  line(own);
  return table.str();
}

}  // namespace Vardent
