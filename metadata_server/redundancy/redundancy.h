// Replication between the metadata servers of a group: this server's
// redundancy state, its own state record and the slaves it replicates to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/rwmutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/redundancy/role_follower.h"
#include "requests/redundancy_requests.h"
#include "requests/server_role.h"
#include "statistics/flow.h"

namespace Vardent {

// "Initial", "Proposed", "Master", "Slave", "Solo", "Disabled"; "Unknown"
// beyond.
const char* StateName(RedundancyTraits::StateType state);

// A record and the local monotonic time (nanoseconds) it was received; 0
// for this server's own entry.
struct PeerInfo : RedundancyTraits::Info {
  int64_t received = 0;
};

// Holds the state and elects the master. A server configured alone goes
// Solo at Start. With peers, every server sends its own record to every
// other one each SendPeriod and after each state change; the records
// received form the peer list, newest first, the own entry (which never
// moves) behind them; a peer silent for ResetStateTimeout is dropped. After
// each change of the list the election step runs on it.
//
// Of N configured servers (this one included) M = N / 2 + 1 make a quorum:
// a server proposes itself only with M - 1 other non-Disabled servers
// heard from, all of which it wins against (highest election index, then
// smallest host text); it is Master while M - 1 Slave records name it,
// and a change succeeds once M - 1 slaves took it. So two halves of a split
// group never both acknowledge changes. Before Start it answers as
// Initial: every main-only path is closed.
//
// One history: a server in Initial follows a peer that is Master as soon as
// the records show it holding its quorum (M - 1 Slave records name it),
// before it waits out InitialStateTimeout or weighs a proposal of its own,
// so a returning server joins a working group at once whatever its index;
// a master no record shows so is followed only past that deadline. A new master numbers nothing
// until M - 1 slaves have joined its term (their records at or past the first index of the journal
// its far flush began; a slave's record says so once it follows the master's journal: it installed
// the master's snapshot, reached its first index by replays, or took its own far flush's journal
// as the master's, TransactionsJournal::JoinMastersTerm); a change waits for that JoinWait, and is
// refused at the next periodic send pass after (SendLoop; skipped while the queue's mutex is held,
// so a later pass refuses it). This module owns a master's term: it prepares the journal for each
// role before the follower starts, and tells the follower when to number or refuse what it holds.
// The slave's side is the follower's: whether the master's term is earlier than its own history,
// and whether it joined that term or takes the master's state. A term nobody joined holds no
// change, and its far flush does not count in the election (TransactionsJournal::GetElectionIndex).
//
// Configuration, below the service section, all required:
//   Redundancy/SendPeriod           duration above zero (re-read on reload)
//   Redundancy/InitialStateTimeout  duration
//   Redundancy/RoundtripTimeout     duration
//   Redundancy/ResetStateTimeout    duration above zero
//   MetadataServers                 the "Item" address texts of every server
//                                   of the group, this one included, written
//                                   exactly as the own address: the numeric
//                                   address, a colon and the port of the
//                                   first ListenInterface
//
// Lock order: the redundancy mutex before the transaction queue's, the
// journal's, the database's, the chunk id generator's and the slaves lock.
// A thread holding the queue's mutex must not wait for the redundancy mutex.
//
// Log context "Redundancy"; statistics "Slaves" (size of the slaves set)
// and "State" (the state value).
class Redundancy : public Module<Redundancy>,
                   public ServerRole,
                   public StateExchange,
                   public LoggingLib::LoggingClass {
 public:
  using StateType = RedundancyTraits::StateType;

  Redundancy();
  ~Redundancy() override;

  // Throws "No such tag name: %1%." for a missing key and 0x9801FF "The
  // check parameter %1% ended with error." for a zero SendPeriod or
  // ResetStateTimeout, which would make the periodic work re-post itself
  // at once for ever. With the connection manager configured before it,
  // also 0x9801FF "Own address '%1%' (ListenInterface) is not in
  // MetadataServers (%2%)." for a list that is not empty and lacks the own
  // address; a wildcard listen address is not checked.
  void LoadConfiguration(Xml::Section const& section) override;
  void UpdateConfiguration(Xml::Section const& section) override;
  // Takes the own address from the connection manager's first listen end
  // point and drops it from the configured servers; with none left enters
  // Solo. A wildcard address, which the load could not check, is logged at
  // Warning. Runs before anything else uses the module.
  void Start();
  // Disabled at once, without the other steps of entering it: the
  // database and the slaves are left to their own stops. The transaction
  // queue stops processing, so that it holds no replay, an accepted request
  // the connection manager's stop waits for.
  void Stop();

  // Master or Solo. Reads the state without a lock, so it may change right
  // after; the same holds for GetState and EnsureIsMain.
  bool IsMain() const override;
  // Throws 0x980097 "I am not main server." (logged at Major) unless main.
  void EnsureIsMain() const;
  StateType GetState() const override { return state_.load(std::memory_order_acquire); }
  // The master's address on Master (this server) and Slave; throws
  // 0x980097 "Request rejected." on Solo, 0x98002D "Master unknown."
  // otherwise. Takes the redundancy mutex.
  std::string GetMaster();
  // The current set, never changed once handed out: every change of the
  // master reads it, without copying it.
  std::shared_ptr<const std::set<std::string>> GetSlaves() override;
  // How many there are, without a copy.
  size_t GetSlaveCount() override;
  // Tries the redundancy mutex only: the exchange may hold it long.
  std::optional<uint64_t> GetSlaveIndex(const std::string& host) override;
  // Enter Initial, unless Disabled. Takes the redundancy mutex: call from a
  // pool job, never under the transaction queue's mutex.
  void GoInitial() override;
  uint64_t CurrentTerm() const override { return current_term_.load(std::memory_order_acquire); }
  // Enter Initial when still master of `term`. Takes the redundancy mutex,
  // as GoInitial.
  void LeaveTerm(uint64_t term) override;
  // Enter Disabled: out of the election. Takes the redundancy mutex.
  void Disable() override;
  // How many Disable calls have ended, their state change logged.
  uint64_t GetDisableCalls() const { return disable_calls_.load(); }

  // Enters `state` following `master` and replicating to `slaves` (only
  // kept for Master). Tests place the module in a state with it; a Master
  // so placed counts its term as joined.
  void ChangeState(StateType state, const std::string& master = "",
                   const std::set<std::string>& slaves = {});

  // This server's own entry, a copy taken under the redundancy mutex.
  PeerInfo GetOwnEntry();
  // The other configured servers (after Start: without the own address).
  std::set<std::string> GetConfiguredServers();
  // Whether `host` is one of them. Takes the redundancy mutex.
  bool IsPeer(const std::string& host);

  // ---- The exchange of state records ----
  // Sends a record to one peer address; its failure is only logged.
  using InfoSender =
      std::function<void(const std::string& address, const RedundancyTraits::Info& info)>;

  // Start with the own address given: for tests, which have no listener.
  void Start(const std::string& own_address);
  // One send pass under the redundancy mutex.
  void SendNow();
  // The SendInfo callback: a record from a peer. Records from unconfigured
  // hosts, answering a time stamp RoundtripTimeout or more in the past (or
  // one never sent), or carrying no known state are ignored.
  void Receive(const RedundancyTraits::Info& info);
  // Whether `address` (numeric, without port) is a configured peer's: only
  // peers may replay transactions to a slave.
  bool IsPeerAddress(const std::string& address);
  // M - 1 of the quorum: the slaves a change needs; at least 1.
  uint64_t GetRequiredSlaves() const override {
    return required_slaves_.load(std::memory_order_relaxed);
  }
  // The peer list front to back, the own entry last.
  std::vector<PeerInfo> GetPeers();
  // One expiry check now; returns when the next is due. For tests, which
  // drive time through SetClock.
  Clock::time_point CheckTimeouts();

  // ---- Seams; set before Start ----
  // Default: a SendInfo request through the running connection manager.
  void SetInfoSender(InfoSender sender);
  void SetClock(ClockFunction clock) { clock_ = clock; }
  // What follows the role: the transaction queue. Null: nothing does.
  void SetRoleFollower(RoleFollower* follower);
  // Run on entering Master or Solo, before the state is visible: the chunk
  // id generator's reseed. Called with the redundancy mutex held.
  void SetMainEntered(std::function<void()> entered);

 private:
  // The start of a server with peers: Initial until the deadline, the
  // check loop, the SendInfo acceptor and the first send pass.
  void StartWithPeers() REQUIRES(mutex_);
  // Sets configured_hosts_ from configured_.
  void NoteConfiguredHosts() REQUIRES(mutex_);

  // The election step, after a change of the peer list that had
  // `previous_count` entries (own included) before.
  void CheckState(uint64_t previous_count) REQUIRES(mutex_);
  bool CanPropose() const REQUIRES(mutex_);
  bool HasMasterConflict() const REQUIRES(mutex_);
  bool AnotherMasterExists() const REQUIRES(mutex_);
  // Slave records naming `host` as their master.
  uint64_t CountSlavesOf(const std::string& host) const REQUIRES(mutex_);
  // Slave records naming this server as their master.
  uint64_t CountOwnSlaves() const REQUIRES(mutex_);
  // Whether the records show `master` holding its quorum: M - 1 peers name
  // it as their master. A master's own record cannot show it: one that
  // stood still past its peers' patience still says Master until its
  // first check after it runs again.
  bool HoldsQuorum(const std::string& master) const REQUIRES(mutex_);
  // The first peer entry that is Proposed or Master, or null.
  const PeerInfo* FirstCandidate() const REQUIRES(mutex_);
  void FollowMaster(const PeerInfo& entry) REQUIRES(mutex_);
  // The hosts of every peer entry, whatever their state.
  std::set<std::string> PeerHosts() const REQUIRES(mutex_);
  void UpdateSlaves() REQUIRES(mutex_);
  std::string DumpServers() const REQUIRES(mutex_);
  void SendInternal() REQUIRES(mutex_);
  Clock::time_point CheckServersTimeout() REQUIRES(mutex_);
  // The journal's election index, 0 without a journal: what the own record
  // carries.
  static uint64_t ElectionIndex();

  // ---- The term (redundancy_term.cpp) ----
  // Writes the snapshot the role of `state` needs: a master's far flush,
  // which begins its term's journal, or a slave's flush.
  static void PrepareJournal(StateType state);
  // On entering Master: the term begins at the journal's first index, not
  // joined yet.
  void BeginTerm() REQUIRES(mutex_);
  // The term counts as joined: the follower numbers what it held.
  void JoinTerm() REQUIRES(mutex_);
  // On Master: joins the term once a quorum of slaves reached its first
  // index by their records.
  void CheckTermJoined() REQUIRES(mutex_);
  // How long a new master's change waits for its slaves to join the term:
  // ResetStateTimeout and InitialStateTimeout, as long as the group takes to
  // drop a silent peer and elect again.
  std::chrono::nanoseconds JoinWait() const REQUIRES(mutex_);
  // On a master whose term is not joined, each periodic send pass
  // (SendLoop): the follower refuses the changes that waited JoinWait.
  void CheckJoinWait() REQUIRES(mutex_);
  // On a slave: leaves a master whose replays it has been unable to take
  // for ResetStateTimeout, so that its records never keep it counted for
  // longer (RoleFollower::StalledSince); halfway there it asks that master
  // once more (RoleFollower::InquireAgain).
  void CheckReplays() REQUIRES(mutex_);

  // Pool jobs that post themselves again.
  void SendLoop() EXCLUDES(mutex_);
  void CheckLoop() EXCLUDES(mutex_);
  // Prepares the journal for the role a switch goes to, without the
  // redundancy mutex, then enters it unless a change came meanwhile.
  void CompleteSwitch(uint64_t generation) EXCLUDES(mutex_);
  // Ends a switch still preparing the journal; true when there was one.
  bool CancelSwitch() REQUIRES(mutex_);
  // The far flush of the proposal of switch `generation`, written without
  // the redundancy mutex while the peers flush to follow; then the
  // election step weighs the records again.
  void PrepareProposal(uint64_t generation) EXCLUDES(mutex_);
  // Whether the proposal's far flush is still being written.
  bool ProposalPreparing() const REQUIRES(mutex_);
  // Enters `state`, whose journal was prepared already.
  void TakePreparedRole(StateType state, const std::string& master,
                        const std::set<std::string>& slaves) REQUIRES(mutex_);

  // Enters `state`. A switch to Master or Slave prepares the journal on a
  // pool thread first (CompleteSwitch), the own state unchanged
  // meanwhile: the snapshot it takes must not hold up the exchange, and no
  // record may announce a role not taken yet.
  void ChangeStateLocked(StateType state, const std::string& master,
                         const std::set<std::string>& slaves) REQUIRES(mutex_);
  // The steps of entering `state`, its journal prepared.
  void EnterStateLocked(StateType state, const std::string& master,
                        const std::set<std::string>& slaves) REQUIRES(mutex_);
  // The own state byte, its copy in the own entry and the flow "State".
  void SetOwnState(StateType state) REQUIRES(mutex_);
  void SetSlaves(const std::set<std::string>& slaves);

  // StateExchange: a send pass on a pool thread.
  void PostStateRecord() override;

  // The own entry's state, also written under mutex_ with the entry: read
  // without a lock by the state queries.
  std::atomic<StateType> state_{RedundancyTraits::Initial};
  std::atomic<uint64_t> disable_calls_{0};
  std::atomic<uint64_t> required_slaves_{1};
  // CurrentTerm: terms_ numbers each entry to Master; 0 in other states.
  std::atomic<uint64_t> current_term_{0};

  // Taken before the queue's, the journal's, the database's, the chunk id
  // generator's and the slaves lock.
  Mutex mutex_;
  PeerInfo own_ GUARDED_BY(mutex_);
  // The other servers of the group.
  std::set<std::string> configured_ GUARDED_BY(mutex_);
  // Their hosts without ports, for IsPeerAddress, which every change asks.
  std::set<std::string> configured_hosts_ GUARDED_BY(mutex_);
  // Of the Initial state; epoch: none.
  Clock::time_point deadline_ GUARDED_BY(mutex_){};
  bool sending_enabled_ GUARDED_BY(mutex_) = true;  // until Stop
  bool inquired_ GUARDED_BY(mutex_) = false;        // the master was asked since Initial
  // A switch to switch_state_ prepares the journal (CompleteSwitch);
  // switches_ counts the changes, so that a superseded switch ends.
  bool switching_ GUARDED_BY(mutex_) = false;
  uint64_t switches_ GUARDED_BY(mutex_) = 0;
  StateType switch_state_ GUARDED_BY(mutex_) = RedundancyTraits::Initial;
  std::string switch_master_ GUARDED_BY(mutex_);
  std::set<std::string> switch_slaves_ GUARDED_BY(mutex_);
  // The switch that entered Proposed and began its far flush, and whether
  // that far flush is done: a master's journal ready before its slaves.
  uint64_t proposal_ GUARDED_BY(mutex_) = 0;
  bool proposal_prepared_ GUARDED_BY(mutex_) = false;
  // On Master: the first index of the journal the term began, and whether
  // a quorum of slaves has reached it.
  struct Term {
    uint64_t first = 0;
    bool joined = false;
  };
  Term term_ GUARDED_BY(mutex_);
  uint64_t terms_ GUARDED_BY(mutex_) = 0;
  std::chrono::nanoseconds initial_state_timeout_ GUARDED_BY(mutex_){0};
  std::chrono::nanoseconds roundtrip_timeout_ GUARDED_BY(mutex_){0};
  std::chrono::nanoseconds reset_state_timeout_ GUARDED_BY(mutex_){0};
  // The stall (its date) CheckReplays asked the follower to inquire again for.
  Clock::time_point asked_again_ GUARDED_BY(mutex_){};
  // The other servers heard from, newest first; the own entry stands
  // behind them.
  std::list<PeerInfo> peers_ GUARDED_BY(mutex_);
  // The time stamp of the latest record from each peer, taken or too late:
  // what the next record to that peer echoes.
  std::map<std::string, uint64_t> heard_times_ GUARDED_BY(mutex_);
  InfoSender sender_ GUARDED_BY(mutex_);
  RoleFollower* follower_ GUARDED_BY(mutex_) = nullptr;
  std::function<void()> main_entered_ GUARDED_BY(mutex_);
  // Set before Start, read-only after.
  ClockFunction clock_ = &Clock::now;

  // Replaced on reload while the periodic sending reads it.
  Locked<std::chrono::nanoseconds, Spin> send_period_;

  // Guards slaves_ (the pointer); SetSlaves replaces the set.
  RWMutex slaves_mutex_;
  std::shared_ptr<const std::set<std::string>> slaves_ =
      std::make_shared<const std::set<std::string>>();

  StatisticLib::Flow slaves_statistic_;
  StatisticLib::Flow state_statistic_;
};

}  // namespace Vardent
