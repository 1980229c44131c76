// A master's term: the journal a role needs, the term's first index, its
// slaves' join, how long a change waits for it, and the failed change that
// ends it; and a slave's term with a master whose replays it cannot take.
#include <algorithm>

#include "logging_lib/level.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent {

void Redundancy::PrepareJournal(StateType state) {
  // A journal failure is logged by the journal, which disables the server
  // through the pool.
  TransactionsJournal* const journal = TransactionsJournal::Instance();
  if (journal == nullptr) return;
  if (state == RedundancyTraits::Master) journal->FarFlush();
  if (state == RedundancyTraits::Slave) journal->Flush();
}

void Redundancy::BeginTerm() {
  // The far flush began the term's journal: slaves at or past its first
  // index have joined it.
  TransactionsJournal* const journal = TransactionsJournal::Instance();
  term_.first = journal == nullptr ? 0 : journal->GetFirstIndex();
  term_.joined = false;
}

void Redundancy::JoinTerm() {
  term_.joined = true;
  if (follower_ != nullptr) follower_->NumberHeld();
}

void Redundancy::CheckTermJoined() {
  if (term_.joined) return;
  const std::string& own = own_.host;
  const uint64_t first = term_.first;
  const auto joined = std::count_if(peers_.begin(), peers_.end(), [&own, first](const PeerInfo& p) {
    return p.state == RedundancyTraits::Slave && p.master == own && p.election_index >= first;
  });
  if (static_cast<uint64_t>(joined) < GetRequiredSlaves()) return;
  VARDENT_LOG(*this, LoggingLib::Raredump, "Slaves joined the term from #%x1%.", term_.first);
  JoinTerm();
}

void Redundancy::LeaveTerm(uint64_t term) {
  MutexLocker lock(&mutex_);
  if (term == 0 || current_term_.load(std::memory_order_relaxed) != term) return;
  ChangeStateLocked(RedundancyTraits::Initial, "", {});
}

std::chrono::nanoseconds Redundancy::JoinWait() const {
  return reset_state_timeout_ + initial_state_timeout_;
}

void Redundancy::CheckJoinWait() {
  if (GetState() != RedundancyTraits::Master || term_.joined || follower_ == nullptr) return;
  // The queue stamps what it holds with the steady clock, not the
  // exchange's (a test's) clock.
  follower_->RefuseHeldBefore(Clock::now() - JoinWait());
}

void Redundancy::CheckReplays() {
  // A module without peers (a test's) has no patience configured.
  if (GetState() != RedundancyTraits::Slave || follower_ == nullptr || configured_.empty()) return;
  const Clock::time_point since = follower_->StalledSince();
  if (since == Clock::time_point{}) return;
  // Stamped with the steady clock, as the follower's held changes are.
  const Clock::duration stalled = Clock::now() - since;
  if (stalled < reset_state_timeout_) {
    if (stalled >= reset_state_timeout_ / 2 && asked_again_ != since) {
      asked_again_ = since;
      follower_->InquireAgain();
    }
    return;
  }
  VARDENT_LOG(*this, LoggingLib::Warning,
              "Took no replay of master %1% for %2% ms, though it holds later ones or waits for "
              "its answer: leaving it.",
              own_.master,
              static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()));
  ChangeStateLocked(RedundancyTraits::Initial, "", {});
}

}  // namespace Vardent
