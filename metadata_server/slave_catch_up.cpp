// The rules of a slave's catch-up: what it holds, what it asks for, and
// which copies it already has.
#include "metadata_server/slave_catch_up.h"

#include <algorithm>

#include "common/crc64.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {

size_t SlaveCatchUp::GetHeldCap() {
  const Ssl::UniversalConnectionManager* const manager =
      Ssl::UniversalConnectionManager::Instance();
  if (manager == nullptr) return kMaxHeld;
  return static_cast<size_t>(
      std::min<uint64_t>(kMaxHeld, manager->GetUnansweredRequestLimit() / 2));
}

uint64_t SlaveCatchUp::RecordChecksum(const Transaction& transaction) {
  std::vector<char> body(transaction.GetSize());
  MutableBuffer buffer(body.data(), body.size());
  transaction.Serialize(buffer, TransactionSerializationTraits());
  return Crc64(transaction.GetTypeId(), ConstBuffer(body.data(), body.size()));
}

void SlaveCatchUp::Reset(bool fenced) {
  // A download still running belongs to the start before: its snapshot is
  // never installed, and this start is free to fetch its own master's.
  downloading_ = false;
  replace_state_ = false;
  term_seen_ = 0;
  installed_ = 0;
  inquired_to_ = 0;
  inquiry_unanswered_ = false;
  inquired_window_ = false;
  master_announced_ = 0;
  refused_low_ = UINT64_MAX;
  refused_high_ = 0;
  recent_.clear();
  stalled_since_ = Clock::time_point{};
  fenced_ = fenced;
}

void SlaveCatchUp::Stop() {
  fenced_ = false;
  downloading_ = false;
}

bool SlaveCatchUp::Hold(const std::shared_ptr<Transaction>& transaction) {
  const uint64_t index = transaction->GetIndex();
  if (held_.size() >= GetHeldCap()) {
    // Asked for again once the queue reaches it.
    refused_low_ = std::min(refused_low_, index);
    refused_high_ = std::max(refused_high_, index + 1);
    return false;
  }
  held_.push(transaction);
  return true;
}

std::shared_ptr<Transaction> SlaveCatchUp::TakeDue(uint64_t next) {
  if (held_.empty() || fenced_) return nullptr;
  std::shared_ptr<Transaction> transaction = held_.top();
  if (transaction->GetIndex() > next) return nullptr;
  held_.pop();
  return transaction;
}

std::vector<std::shared_ptr<Transaction>> SlaveCatchUp::DropHeld() {
  std::vector<std::shared_ptr<Transaction>> dropped;
  dropped.reserve(held_.size());
  while (!held_.empty()) {
    dropped.push_back(held_.top());
    held_.pop();
  }
  return dropped;
}

void SlaveCatchUp::Inquired(uint64_t from, uint64_t to) {
  inquired_to_ = to;
  inquiry_unanswered_ = true;
  inquired_window_ = to > from && to - from == kInquiryWindow;
  // Refusals beyond a window asked for are still to be asked.
  if (refused_high_ <= to) {
    refused_low_ = UINT64_MAX;
    refused_high_ = 0;
  } else {
    refused_low_ = std::max(refused_low_, to);
  }
}

bool SlaveCatchUp::MissingRange(uint64_t next, uint64_t& from, uint64_t& to, bool announced) const {
  from = next;
  to = refused_high_;
  if (!held_.empty()) {
    to = std::max(to, held_.top()->GetIndex());
  } else if (announced) {
    to = std::max(to, master_announced_);
  }
  to = std::max(from, std::min(to, from + kInquiryWindow));
  return to > from;
}

bool SlaveCatchUp::Waiting(uint64_t next) const {
  return !held_.empty() || refused_high_ > next || master_announced_ > next || fenced_;
}

bool SlaveCatchUp::NeedsInquiryNow(uint64_t next, uint64_t& from, uint64_t& to) {
  if (fenced_ || downloading_) return false;
  if (!held_.empty() && held_.top()->GetIndex() == next) return false;
  const bool landed = inquired_to_ != 0 && next >= inquired_to_;
  const bool refused = refused_low_ <= next || RefusedUnasked();
  // After a whole window, or a window or more short of what the master
  // announced, it holds more than the replays on their way; otherwise what
  // it announced is on its way.
  const bool far = master_announced_ >= next && master_announced_ - next >= kInquiryWindow;
  if (!landed && !refused) return false;
  if (MissingRange(next, from, to, landed && (inquired_window_ || far))) return true;
  if (landed) inquired_to_ = 0;
  return false;
}

bool SlaveCatchUp::InstalledHolds(uint64_t index) const {
  return term_seen_ != 0 && index >= term_seen_ && index < installed_;
}

bool SlaveCatchUp::HoldsCopy(const Transaction& transaction) const {
  const uint64_t index = transaction.GetIndex();
  // Numbered in the master's term before the snapshot it sent: done.
  if (InstalledHolds(index)) return true;
  // What recent_ holds was applied in this start, from the master it
  // follows: its journal being cut since does not make it another change.
  if (term_seen_ == 0 || recent_.empty() || index < recent_.front().first ||
      index - recent_.front().first >= recent_.size()) {
    return false;
  }
  const auto& [recorded, checksum] = recent_[index - recent_.front().first];
  // A resend that raced its original: the same change, already taken.
  return recorded == index && checksum == RecordChecksum(transaction);
}

void SlaveCatchUp::Applied(uint64_t index, uint64_t checksum) {
  recent_.emplace_back(index, checksum);
  if (recent_.size() > kRecentBodies) recent_.pop_front();
}

bool SlaveCatchUp::BeginDownload() {
  if (downloading_) return false;
  downloading_ = true;
  return true;
}

void SlaveCatchUp::Installed(uint64_t index) {
  installed_ = index;
  replace_state_ = false;
  recent_.clear();
  fenced_ = false;
}

Clock::time_point SlaveCatchUp::StalledSince(bool slave, uint64_t next, uint64_t arrived,
                                             bool busy) {
  // A fence counts once the master announced itself as one: a candidate
  // writing its far flush answers nothing yet. A gap counts once it was
  // asked for: replays only out of turn wait InquireTimeout first.
  const bool gap = (!held_.empty() || refused_high_ > next) && inquired_to_ != 0;
  const bool stuck = slave && !downloading_ && ((fenced_ && master_announced_ != 0) || gap);
  if (!stuck) {
    stalled_since_ = Clock::time_point{};
  } else if (busy || stalled_since_ == Clock::time_point{} || stalled_at_ != next ||
             stalled_arrived_ != arrived) {
    stalled_since_ = Clock::now();
    stalled_at_ = next;
    stalled_arrived_ = arrived;
  }
  return stalled_since_;
}

}  // namespace Vardent
