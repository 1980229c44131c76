// The redundancy state, its configuration, start and stop, its queries and
// the steps of entering each state.
#include "metadata_server/redundancy/redundancy.h"

#include <netinet/in.h>

#include <cstring>

#include "common/locker.h"
#include "common/thread_pool.h"
#include "common/xmlloader.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/database/database.h"
#include "metadata_server/redundancy/replication_transport.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/redundancy";
constexpr char kSection[] = "Redundancy";
constexpr char kServers[] = "MetadataServers";

bool AboveZero(const std::chrono::nanoseconds& value) { return value.count() > 0; }

// The connection manager's first listen end point, from which the own
// address is formed; null without one (this module tested alone).
const Network::EndPoint* FirstListenEndPoint() {
  const Ssl::UniversalConnectionManager* const manager =
      Ssl::UniversalConnectionManager::Instance();
  if (manager == nullptr || manager->GetListenInterfaces().empty()) return nullptr;
  return &manager->GetListenInterfaces().front();
}

// 0.0.0.0 or ::, every address of the host: no peer lists a server so.
bool IsWildcard(const Network::EndPoint& end_point) {
  const sockaddr* const address = end_point.GetData();
  if (address->sa_family == AF_INET && end_point.GetLength() >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof(ipv4));
    return ipv4.sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address->sa_family == AF_INET6 && end_point.GetLength() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof(ipv6));
    return IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr);
  }
  return false;
}

std::string Joined(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

using RWReadLocker = Locker<void, RWMutex, &RWMutex::LockForReading, &RWMutex::UnlockAfterReading>;
using RWWriteLocker = Locker<void, RWMutex, &RWMutex::LockForWriting, &RWMutex::UnlockAfterWriting>;

}  // namespace

Redundancy::Redundancy() : slaves_statistic_("Slaves"), state_statistic_("State") {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("Redundancy"))));
}

Redundancy::~Redundancy() = default;

void Redundancy::LoadConfiguration(Xml::Section const& section) {
  UpdateConfiguration(section);
  const std::shared_ptr<Xml::Section> redundancy = section[kSection];
  std::chrono::nanoseconds initial{0}, roundtrip{0}, reset{0};
  Xml::Parameter<std::chrono::nanoseconds>("InitialStateTimeout", &initial).Do(*redundancy);
  Xml::Parameter<std::chrono::nanoseconds>("RoundtripTimeout", &roundtrip).Do(*redundancy);
  Xml::Parameter<std::chrono::nanoseconds>("ResetStateTimeout", &reset, AboveZero).Do(*redundancy);
  std::vector<std::string> servers;
  Xml::ArrayParameter<std::string>(kServers, &servers).Do(section);
  std::set<std::string> configured(servers.begin(), servers.end());
  // Left out of its own list, a server waits for ever for peers that do not
  // count it. Refused here, before any module starts and writes to the data
  // folder; an empty list still means alone.
  const Network::EndPoint* const listen = FirstListenEndPoint();
  if (!configured.empty() && listen != nullptr && !IsWildcard(*listen)) {
    const std::string own = listen->ToString();
    if (configured.count(own) == 0) {
      VARDENT_THROW(0x9801FF, kSourceFile, __LINE__, "LoadConfiguration",
                    "Own address '%1%' (ListenInterface) is not in MetadataServers (%2%).", own,
                    Joined(configured));
    }
  }

  MutexLocker lock(&mutex_);
  initial_state_timeout_ = initial;
  roundtrip_timeout_ = roundtrip;
  reset_state_timeout_ = reset;
  configured_ = std::move(configured);
  NoteConfiguredHosts();
}

void Redundancy::UpdateConfiguration(Xml::Section const& section) {
  std::chrono::nanoseconds period{0};
  Xml::Parameter<std::chrono::nanoseconds>("SendPeriod", &period, AboveZero).Do(*section[kSection]);
  send_period_.Set(period);
}

void Redundancy::Start() {
  Ssl::UniversalConnectionManager* const manager = Ssl::UniversalConnectionManager::Instance();
  if (manager == nullptr || manager->GetListenInterfaces().empty()) {
    VARDENT_THROW(0x980097, kSourceFile, 99, "Start", "No listen interface configured.");
  }
  const Network::EndPoint& listen = manager->GetListenInterfaces().front();
  if (IsWildcard(listen)) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Own address '%1%' (ListenInterface) is a wildcard address: it could not be "
                "checked against MetadataServers.",
                listen.ToString());
  }
  Start(listen.ToString());
}

void Redundancy::Start(const std::string& own_address) {
  MutexLocker lock(&mutex_);
  VARDENT_LOG(*this, LoggingLib::Raredump, "MDS redundancy starting. MDS list size: %1%.",
              static_cast<uint64_t>(configured_.size()));
  own_ = PeerInfo();
  own_.host = own_address;
  configured_.erase(own_.host);
  NoteConfiguredHosts();
  // A disable that came first (the disk monitor rating the disk too slow
  // while the service started) holds: the server takes no role, and its
  // peers hear that it stays out of the election.
  const bool disabled = GetState() == RedundancyTraits::Disabled;
  SetOwnState(disabled ? RedundancyTraits::Disabled : RedundancyTraits::Initial);
  if (configured_.empty()) {
    if (!disabled) ChangeStateLocked(RedundancyTraits::Solo, "", {});
    return;
  }
  StartWithPeers();
}

void Redundancy::SetRoleFollower(RoleFollower* follower) {
  MutexLocker lock(&mutex_);
  if (follower_ != nullptr) follower_->SetExchange(nullptr);
  follower_ = follower;
  if (follower_ != nullptr) follower_->SetExchange(this);
}

void Redundancy::PostStateRecord() {
  if (ThreadPool* const pool = ThreadPool::Instance()) pool->Post([this] { SendNow(); });
}

void Redundancy::SetMainEntered(std::function<void()> entered) {
  MutexLocker lock(&mutex_);
  main_entered_ = std::move(entered);
}

void Redundancy::Stop() {
  MutexLocker lock(&mutex_);
  switching_ = false;
  ++switches_;
  own_.master.clear();
  SetOwnState(RedundancyTraits::Disabled);
  // Held replays are requests the connection manager's stop, which comes
  // next, would wait for without end: they are answered with an error now.
  // Disabled restarts nothing, so no replay is held again.
  if (follower_ != nullptr) follower_->StopProcessing();
  // Peers learn at once that this server left the election.
  SendInternal();
  sending_enabled_ = false;
  VARDENT_LOG(*this, LoggingLib::Raredump, "MDS redundancy stopped.");
}

bool Redundancy::IsMain() const {
  const StateType state = GetState();
  return state == RedundancyTraits::Master || state == RedundancyTraits::Solo;
}

void Redundancy::EnsureIsMain() const {
  if (IsMain()) return;
  const auto error =
      VARDENT_ERROR(0x980097, kSourceFile, 43, "EnsureIsMain", "I am not main server.");
  VARDENT_LOG(*this, LoggingLib::Major, "%1%", error);
  throw error;
}

std::string Redundancy::GetMaster() {
  MutexLocker lock(&mutex_);
  switch (GetState()) {
    case RedundancyTraits::Master:
    case RedundancyTraits::Slave:
      return own_.master;
    case RedundancyTraits::Solo:
      VARDENT_THROW(0x980097, kSourceFile, 55, "GetMaster", "Request rejected.");
    default:
      VARDENT_THROW(0x98002D, kSourceFile, 57, "GetMaster", "Master unknown.");
  }
}

std::shared_ptr<const std::set<std::string>> Redundancy::GetSlaves() {
  RWReadLocker lock(&slaves_mutex_);
  return slaves_;
}

size_t Redundancy::GetSlaveCount() {
  RWReadLocker lock(&slaves_mutex_);
  return slaves_->size();
}

std::optional<uint64_t> Redundancy::GetSlaveIndex(const std::string& host) {
  if (!mutex_.TryLock()) return std::nullopt;
  uint64_t index = 0;
  if (GetState() == RedundancyTraits::Master && GetSlaves()->count(host) != 0) {
    for (const PeerInfo& peer : peers_) {
      if (peer.host != host) continue;
      if (peer.state == RedundancyTraits::Slave && peer.master == own_.host) {
        index = peer.election_index;
      }
      break;
    }
  }
  mutex_.Unlock();
  return index;
}

void Redundancy::GoInitial() {
  MutexLocker lock(&mutex_);
  if (GetState() == RedundancyTraits::Disabled) return;
  ChangeStateLocked(RedundancyTraits::Initial, "", {});
}

void Redundancy::Disable() {
  {
    MutexLocker lock(&mutex_);
    ChangeStateLocked(RedundancyTraits::Disabled, "", {});
  }
  // Counted once done: whoever waits for the count may then tear down what
  // the change used (a test's log writer).
  disable_calls_.fetch_add(1);
}

void Redundancy::ChangeState(StateType state, const std::string& master,
                             const std::set<std::string>& slaves) {
  MutexLocker lock(&mutex_);
  const bool cancelled = CancelSwitch();
  if (GetState() == state && !cancelled) return;
  // Placed by a test, which waits for it: prepared here and now.
  if (follower_ != nullptr) PrepareJournal(state);
  EnterStateLocked(state, master, slaves);
  // Placed, not elected: no slave's record will tell that the term was
  // joined, so it counts as joined at once.
  if (state == RedundancyTraits::Master) JoinTerm();
}

PeerInfo Redundancy::GetOwnEntry() {
  MutexLocker lock(&mutex_);
  PeerInfo copy = own_;
  copy.state = GetState();
  return copy;
}

std::set<std::string> Redundancy::GetConfiguredServers() {
  MutexLocker lock(&mutex_);
  return configured_;
}

bool Redundancy::IsPeer(const std::string& host) {
  MutexLocker lock(&mutex_);
  return configured_.count(host) != 0;
}

bool Redundancy::CancelSwitch() {
  const bool cancelled = switching_;
  switching_ = false;
  ++switches_;
  return cancelled;
}

void Redundancy::ChangeStateLocked(StateType state, const std::string& master,
                                   const std::set<std::string>& slaves) {
  // Any change supersedes a switch still preparing the journal.
  const bool cancelled = CancelSwitch();
  if (GetState() == state && !cancelled) return;
  ThreadPool* const pool = ThreadPool::Instance();
  if (follower_ != nullptr && pool != nullptr &&
      (state == RedundancyTraits::Master || state == RedundancyTraits::Slave)) {
    switching_ = true;
    switch_state_ = state;
    switch_master_ = master;
    switch_slaves_ = slaves;
    pool->Post([this, generation = switches_] { CompleteSwitch(generation); });
    return;
  }
  // Without a pool (a test's module alone) the journal is prepared here.
  if (follower_ != nullptr) PrepareJournal(state);
  EnterStateLocked(state, master, slaves);
  // A proposer writes its far flush while its peers flush for it: the
  // failover waits for one snapshot, not two in a row.
  proposal_prepared_ = false;
  if (state == RedundancyTraits::Proposed && follower_ != nullptr && pool != nullptr) {
    proposal_ = switches_;
    pool->Post([this, generation = switches_] { PrepareProposal(generation); });
  }
}

void Redundancy::PrepareProposal(uint64_t generation) {
  {
    MutexLocker lock(&mutex_);
    if (generation != switches_ || GetState() != RedundancyTraits::Proposed) return;
  }
  // A proposal that fails leaves a far flush that began no term: its
  // journal counts at its base.
  PrepareJournal(RedundancyTraits::Master);
  MutexLocker lock(&mutex_);
  if (generation != switches_ || GetState() != RedundancyTraits::Proposed) return;
  proposal_prepared_ = true;
  // What the records said while the far flush was written.
  CheckState(peers_.size() + 1);
}

bool Redundancy::ProposalPreparing() const {
  return GetState() == RedundancyTraits::Proposed && proposal_ == switches_ && !proposal_prepared_;
}

void Redundancy::TakePreparedRole(StateType state, const std::string& master,
                                  const std::set<std::string>& slaves) {
  CancelSwitch();
  proposal_prepared_ = false;
  EnterStateLocked(state, master, slaves);
}

void Redundancy::CompleteSwitch(uint64_t generation) {
  StateType state = RedundancyTraits::Initial;
  {
    MutexLocker lock(&mutex_);
    if (!switching_ || generation != switches_) return;
    state = switch_state_;
  }
  // The snapshot the role needs, written while state records go on being
  // sent and taken. A switch superseded meanwhile leaves a far flush that
  // began no term: its journal counts at its base.
  PrepareJournal(state);
  MutexLocker lock(&mutex_);
  if (!switching_ || generation != switches_) return;
  switching_ = false;
  const uint64_t peers = peers_.size() + 1;
  EnterStateLocked(state, switch_master_, switch_slaves_);
  own_.election_index = ElectionIndex();
  VARDENT_LOG(*this, LoggingLib::Raredump, "Redundancy state changed:\n\tHost\tState\tMaster.\n%1%",
              DumpServers());
  SendInternal();
  // What the records said while the journal was prepared.
  CheckState(peers);
}

// The order of the steps matters: the transaction queue reads the new state
// when it starts, and stops before a state without a role is visible.
void Redundancy::EnterStateLocked(StateType state, const std::string& master,
                                  const std::set<std::string>& slaves) {
  RoleFollower* const queue = follower_;
  Database* const database = Database::Instance();
  // Before the queue starts: every change it sends names the new term.
  current_term_.store(state == RedundancyTraits::Master ? ++terms_ : 0, std::memory_order_release);
  switch (state) {
    case RedundancyTraits::Initial:
    case RedundancyTraits::Disabled:
      if (queue != nullptr) queue->StopProcessing();
      if (state == RedundancyTraits::Initial) deadline_ = clock_() + initial_state_timeout_;
      own_.master.clear();
      SetOwnState(state);
      // The registrations belong to a main server.
      if (database != nullptr) database->RemoveAllServers();
      SetSlaves({});
      if (state == RedundancyTraits::Initial) inquired_ = false;
      break;
    case RedundancyTraits::Proposed:
      SetOwnState(state);
      own_.master = master;
      break;
    case RedundancyTraits::Master:
      own_.master = master;
      SetSlaves(slaves);
      VARDENT_LOG(*this, LoggingLib::Raredump, "Have %1% slaves.",
                  static_cast<uint64_t>(slaves.size()));
      if (main_entered_) main_entered_();
      SetOwnState(state);
      if (queue != nullptr) queue->Start(state, "");
      BeginTerm();
      break;
    case RedundancyTraits::Slave:
      SetOwnState(state);
      own_.master = master;
      if (queue != nullptr) queue->Start(state, master);
      break;
    case RedundancyTraits::Solo:
      if (main_entered_) main_entered_();
      SetOwnState(state);
      if (queue != nullptr) queue->Start(state, "");
      break;
  }
  static constexpr const char* kNames[] = {"INITIAL", "PROPOSED", "MASTER",
                                           "SLAVE",   "SOLO",     "DISABLED"};
  VARDENT_LOG(*this, LoggingLib::Raredump, "State changed to %1%.",
              std::string(state <= RedundancyTraits::Disabled ? kNames[state] : "?"));
}

void Redundancy::SetOwnState(StateType state) {
  own_.state = state;
  state_.store(state, std::memory_order_release);
  state_statistic_.Set(state);
}

void Redundancy::SetSlaves(const std::set<std::string>& slaves) {
  RWWriteLocker lock(&slaves_mutex_);
  if (*slaves_ != slaves) {
    if (!slaves.empty()) ForgetPeerEndPoints();
    slaves_ = std::make_shared<const std::set<std::string>>(slaves);
  }
  slaves_statistic_.Set(static_cast<int64_t>(slaves_->size()));
}

}  // namespace Vardent
