// The redundancy state, its queries and the changes to Initial and Disabled.
#include "metadata_server/redundancy/redundancy.h"

#include "common/locker.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/database.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/redundancy";

using RWReadLocker = Locker<void, RWMutex, &RWMutex::LockForReading, &RWMutex::UnlockAfterReading>;
using RWWriteLocker = Locker<void, RWMutex, &RWMutex::LockForWriting, &RWMutex::UnlockAfterWriting>;

}  // namespace

Redundancy::Redundancy() : slaves_statistic_("Slaves"), state_statistic_("State") {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("Redundancy"))));
}

Redundancy::~Redundancy() = default;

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

std::set<std::string> Redundancy::GetSlaves() {
  RWReadLocker lock(&slaves_mutex_);
  return slaves_;
}

void Redundancy::GoInitial() {
  MutexLocker lock(&mutex_);
  if (GetState() == RedundancyTraits::Disabled) return;
  ChangeStateLocked(RedundancyTraits::Initial, "", {});
}

void Redundancy::Disable() {
  disable_calls_.fetch_add(1);
  MutexLocker lock(&mutex_);
  ChangeStateLocked(RedundancyTraits::Disabled, "", {});
}

void Redundancy::ChangeState(StateType state, const std::string& master,
                             const std::set<std::string>& slaves) {
  MutexLocker lock(&mutex_);
  ChangeStateLocked(state, master, slaves);
}

PeerInfo Redundancy::GetOwnEntry() {
  MutexLocker lock(&mutex_);
  PeerInfo copy = own_;
  copy.state = GetState();
  return copy;
}

void Redundancy::ChangeStateLocked(StateType state, const std::string& master,
                                   const std::set<std::string>& slaves) {
  if (GetState() == state) return;
  const bool keeps_master = state == RedundancyTraits::Master ||
                            state == RedundancyTraits::Slave ||
                            state == RedundancyTraits::Proposed;
  own_.master = keeps_master ? master : std::string();
  own_.state = state;
  state_.store(state, std::memory_order_release);
  state_statistic_.Set(state);
  // Only a master replicates; the registrations belong to a main server.
  SetSlaves(state == RedundancyTraits::Master ? slaves : std::set<std::string>());
  if (state == RedundancyTraits::Initial || state == RedundancyTraits::Disabled) {
    if (Database* const database = Database::Instance()) database->RemoveAllServers();
  }
  static constexpr const char* kNames[] = {"INITIAL", "PROPOSED", "MASTER",
                                           "SLAVE",   "SOLO",     "DISABLED"};
  VARDENT_LOG(*this, LoggingLib::Raredump, "State changed to %1%.",
              std::string(state <= RedundancyTraits::Disabled ? kNames[state] : "?"));
}

void Redundancy::SetSlaves(const std::set<std::string>& slaves) {
  RWWriteLocker lock(&slaves_mutex_);
  slaves_ = slaves;
  slaves_statistic_.Set(static_cast<int64_t>(slaves_.size()));
}

}  // namespace Vardent
