// A slave's catch-up within one start: the replays it holds ahead of a gap,
// the ones it refused, its inquiries for the gap, the fence until its
// master's first answer, the download of that master's state, and the
// replays it already holds, which a second copy of is confirmed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "metadata_server/transaction.h"

namespace Vardent {

// State and rules only: it sends, logs, arms and completes nothing; the
// transaction queue does, from what these answer. It has no lock of its
// own: the queue owns one, guarded by its mutex, and calls it only with
// that mutex held. `next` is always the queue's next index: the replay a
// slave applies next.
class SlaveCatchUp {
 public:
  // Held replays beyond this are dropped (0x98004C) and asked for at once;
  // the master sends each again once the journal here is past it, to be
  // confirmed as a copy. Each is a request of the master's connection left
  // unanswered, and at the connection's unanswered-request limit (its
  // slots, or the answer bytes expected of them) its next request is not
  // read: the cap in force keeps half of that for the replays that fill
  // the gap (GetHeldCap).
  static constexpr size_t kMaxHeld = 256;
  // Most transactions a slave asks for in one inquiry: the next is asked
  // as soon as these landed, so the window bounds the resends a refusal
  // costs, not the pace of the catch-up.
  static constexpr uint64_t kInquiryWindow = 4 * kMaxHeld;
  // Applied replays whose body checksum is kept to recognise a second copy
  // of one: a resend that raced its original, or an original that its
  // resend overtook. More than a master sends in the seconds a copy can
  // lag behind at the rates measured (16 bytes each).
  static constexpr size_t kRecentBodies = 65536;

  // The held-replay cap in force: kMaxHeld, and at most half of the
  // running connection manager's unanswered-request limit.
  static size_t GetHeldCap();
  // Checksum of the record a transaction journals: its class and its body.
  static uint64_t RecordChecksum(const Transaction& transaction);

  // A new start: forgets the start before, fenced when it follows a
  // master. What it held must have been taken by DropHeld first.
  void Reset(bool fenced);
  // A stop: the fence ends and a download of the start is abandoned.
  void Stop();

  // ---- Held and refused replays ----
  // Holds `transaction`, ahead of the next index or fenced, until it is
  // due; at the cap in force it is refused instead, and false returned.
  bool Hold(const std::shared_ptr<Transaction>& transaction);
  // The held replay of the lowest index when it is due (at or below
  // `next`) and no fence stands, taken out; null otherwise.
  std::shared_ptr<Transaction> TakeDue(uint64_t next);
  // Everything held, lowest index first, taken out.
  std::vector<std::shared_ptr<Transaction>> DropHeld();
  size_t HeldCount() const { return held_.size(); }

  // ---- Inquiries ----
  // An inquiry for [from, to) was sent: what was refused below `to` is
  // asked for.
  void Inquired(uint64_t from, uint64_t to);
  // The election index the followed master announced.
  void Announced(uint64_t announced) { master_announced_ = announced; }
  // The range a slave lacks before what it holds or refused, or, holding
  // nothing and with `announced`, before the master's announced index:
  // [from, to), at most a window; false when nothing is missing.
  bool MissingRange(uint64_t next, uint64_t& from, uint64_t& to, bool announced) const;
  // Replays were refused since the last inquiry and none is out: the
  // master sends them no more unasked, so waiting for them gains nothing.
  bool RefusedUnasked() const { return refused_high_ != 0 && inquired_to_ == 0; }
  // An inquiry's answer or failure came: its replays are on their way or
  // will not come.
  void InquiryEnded() { inquiry_unanswered_ = false; }
  // A replay arrived: one below the end of the inquiry out is part of its
  // answer (or a copy queued before it).
  void Arrived(uint64_t index) {
    if (index < inquired_to_) ++answer_arrivals_;
  }
  uint64_t AnswerArrivals() const { return answer_arrivals_; }
  // Whether the answer to the inquiry out is still on its way: it is
  // unanswered, or replays of it came since `arrivals` was counted. Asking
  // again then only queues a second copy behind the first, which a slave
  // slower than its inquiry timer never gets past.
  bool AnswerOnItsWay(uint64_t arrivals) const {
    return inquiry_unanswered_ || answer_arrivals_ != arrivals;
  }
  // Whether the inquiry timer has anything to wait for.
  bool Waiting(uint64_t next) const;
  // Whether the next index can no longer arrive by itself: the last
  // inquiry has landed, or replays were refused (RefusedUnasked, or that
  // of the next index). Then the
  // caller inquires [from, to) at once instead of waiting for the timer.
  // A landed inquiry with nothing more to ask is forgotten.
  bool NeedsInquiryNow(uint64_t next, uint64_t& from, uint64_t& to);

  // ---- The master's term and state ----
  bool Fenced() const { return fenced_; }
  // The master's first answer came and the slave follows it.
  void LiftFence() { fenced_ = false; }
  // The master's answer at `first`: the first one dates its term.
  void SeeTerm(uint64_t first) {
    if (term_seen_ == 0) term_seen_ = first;
  }
  // Whether a replay below the next index is a change of the followed
  // master's term that the snapshot installed from it holds.
  bool InstalledHolds(uint64_t index) const;
  // Whether a replay below the next index is a change the slave holds: a
  // second copy of one applied under the followed master (same index, same
  // record), or one the snapshot installed from that master holds
  // (InstalledHolds).
  bool HoldsCopy(const Transaction& transaction) const;
  // The replay of `index`, whose record has `checksum`, was applied.
  void Applied(uint64_t index, uint64_t checksum);
  bool ReplacingState() const { return replace_state_; }
  // The slave's own journal is a term nobody joined: it takes the
  // master's state whatever the indexes.
  void ReplaceState() { replace_state_ = true; }
  bool Downloading() const { return downloading_; }
  // A download (or install) of this start begins; false when one runs.
  bool BeginDownload();
  void EndDownload() { downloading_ = false; }
  // The master's snapshot at `index` became the database: the fence is
  // lifted, and what it holds is known from it.
  void Installed(uint64_t index);

  // Since when the slave has been unable to go on by itself (processing
  // as a slave, `slave`, and fenced, holding, or short of what it refused,
  // with no download running), and zero when it is not. Dated anew when
  // `next` moved, when a replay came since (`arrived`, a count of the
  // replays the queue was given: a slave working through a backlog is not
  // stalled) or when the queue was found busy (`busy`) since.
  Clock::time_point StalledSince(bool slave, uint64_t next, uint64_t arrived, bool busy);

 private:
  struct LaterIndex {
    bool operator()(const std::shared_ptr<Transaction>& a,
                    const std::shared_ptr<Transaction>& b) const {
      return a->GetIndex() > b->GetIndex();
    }
  };
  using Heap = std::priority_queue<std::shared_ptr<Transaction>,
                                   std::vector<std::shared_ptr<Transaction>>, LaterIndex>;

  // A slave waits for its master's first answer.
  bool fenced_ = false;
  // A snapshot download or install of this start runs.
  bool downloading_ = false;
  // A slave whose own journal is a term nobody joined, and not its
  // master's: it installs the master's snapshot whatever the indexes.
  bool replace_state_ = false;
  // From its first answer: no replay of its term the slave is sent lies
  // before it. Replays in [term_seen_, installed_) are held by the snapshot
  // of that master's installed last; both 0 until then.
  uint64_t term_seen_ = 0;
  uint64_t installed_ = 0;
  // End of the last inquiry sent; 0 when none is outstanding.
  uint64_t inquired_to_ = 0;
  // No inquiry's answer or failure came since the last one was sent (an
  // earlier one's, which comes first on the connection, may end the wait).
  bool inquiry_unanswered_ = false;
  // Replays that arrived below inquired_to_, ever.
  uint64_t answer_arrivals_ = 0;
  // The last inquiry asked a whole window: more may lie beyond it.
  bool inquired_window_ = false;
  // The election index the followed master last announced, as the
  // inquiries weigh it; 0 until it did.
  uint64_t master_announced_ = 0;
  // Lowest and highest+1 of the replays refused beyond kMaxHeld and not yet
  // asked for; the master does not send them again unasked.
  uint64_t refused_low_ = UINT64_MAX;
  uint64_t refused_high_ = 0;
  // (index, body checksum) of the latest applied replays, ascending.
  std::deque<std::pair<uint64_t, uint64_t>> recent_;
  // Since when StalledSince found the slave unable to go on, and its next
  // index and replays arrived then; zero when it was not.
  Clock::time_point stalled_since_;
  uint64_t stalled_at_ = 0;
  uint64_t stalled_arrived_ = 0;
  // Replays ahead of the next index (or fenced), lowest index on top.
  Heap held_;
};

}  // namespace Vardent
