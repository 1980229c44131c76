// A master's term: its first index, its slaves' join and how long a change
// waits for it.
#include <algorithm>

#include "logging_lib/level.h"
#include "metadata_server/redundancy/redundancy.h"

namespace Vardent {

std::chrono::nanoseconds Redundancy::JoinWait() const {
  return reset_state_timeout_ + initial_state_timeout_;
}

void Redundancy::CheckTermJoined() {
  if (term_joined_) return;
  const auto joined = std::count_if(peers_.begin(), peers_.end(), [this](const PeerInfo& p) {
    return p.state == RedundancyTraits::Slave && p.master == own_.host &&
           p.transaction >= term_first_;
  });
  if (static_cast<uint64_t>(joined) < GetRequiredSlaves()) return;
  term_joined_ = true;
  VARDENT_LOG(*this, LoggingLib::Raredump, "Slaves joined the term from #%x1%.", term_first_);
  if (follower_ != nullptr) follower_->OnTermJoined();
}

}  // namespace Vardent
