// The table of one I/O unit: per descriptor one current read and one current write operation.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/exception.h"
#include "network/operation.h"

namespace Vardent::Network {

// Completion tasks collected while the unit mutex is held and posted to the
// pool in one call. Each holds its operation, so a batch is destroyed only
// after the mutex is released.
using CompletionBatch = std::vector<std::function<void()>>;

// Old interest mask in the low byte, new one in the high byte.
using Change = uint16_t;
inline Change MakeChange(uint8_t old_mask, uint8_t new_mask) {
  return static_cast<Change>(old_mask | (new_mask << 8));
}
inline uint8_t OldMask(Change change) { return static_cast<uint8_t>(change); }
inline uint8_t NewMask(Change change) { return static_cast<uint8_t>(change >> 8); }

struct InterestChange {
  int descriptor;
  uint8_t old_mask;
  uint8_t new_mask;
};

// Descriptors the select unit puts into its three sets.
struct InterestLists {
  std::vector<int> read;
  std::vector<int> write;
  std::vector<int> error;
};

// No lock of its own: every call runs under the owning unit's mutex. No
// operation runs inside the queue and no completion is called here; they go
// to the pool or into a batch. The queue never drops an operation's last
// reference either (a socket's destructor may cancel, which takes the unit
// mutex): operations that leave it go into a batch, back to the caller, or
// into the released list, which the unit empties after unlocking.
//
// Invariant the unit keeps: whenever no slot of a descriptor dispatches, the
// readiness registered for it equals its interest mask (0 without entry).
class OperationQueue {
 public:
  struct OperationSlot {
    OperationPtr operation;    // empty when free
    bool dispatching = false;  // the unit's thread runs it outside the mutex
    Error pending;             // a cancel's Error that arrived during the dispatch
    // The deadline under which the operation is indexed; the largest time
    // point (no deadline) is not indexed.
    Clock::time_point indexed = Clock::time_point::max();
  };

  struct StreamEntry {
    int descriptor = -1;
    OperationSlot read;
    OperationSlot write;

    // The OR of the current operations' wanted flags.
    uint8_t InterestMask() const;
    bool Dispatching() const { return read.dispatching || write.dispatching; }
  };

  OperationQueue() = default;
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Makes `operation` its direction's current one. A replaceable current one
  // is displaced into `operation` (completed with success unless it is being
  // dispatched, whose end settles it). Throws 0x9800fa, changing nothing,
  // when the current one is not replaceable. While the descriptor
  // dispatches the change's new mask stays the old one. With `displaced`,
  // the success of a watch displaced at once whose completion may run on
  // the I/O thread goes there, not to the pool.
  Change Add(int descriptor, OperationPtr& operation, CompletionBatch* displaced = nullptr);
  // Hands out the operations that `events` meet, marked dispatching; the
  // interest mask at dispatch, or 0 when nothing was handed out.
  uint8_t Get(int descriptor, uint8_t events, OperationPtr& read, OperationPtr& write);
  // Ends the dispatch of what Get handed out; the new interest mask.
  // Completions it settles go into `batch`, so that they run only after the
  // unit has applied the change of interest: a completion may let its
  // descriptor be closed.
  uint8_t Release(int descriptor, const OperationPtr& read, const OperationPtr& write,
                  bool read_finished, bool write_finished, CompletionBatch& batch);
  // Finishes the descriptor's operations with `error` (non-zero); a
  // dispatching one keeps it as its pending Error.
  Change Cancel(int descriptor, const Error& error, CompletionBatch& batch);
  // One change per entry, also where the mask stays.
  std::vector<InterestChange> FinishAll(const Error& error, CompletionBatch& batch);
  // Finishes with 0x980192 the operations whose deadline lies before now;
  // a change for each entry whose mask moved. Visits only overdue entries.
  std::vector<InterestChange> FinishExpired(CompletionBatch& batch);
  void CollectInterest(InterestLists& lists) const;

  // Operations that left the queue outside a batch, and those the unit hands
  // over for the same purpose, to be dropped after unlocking.
  std::vector<OperationPtr> TakeReleased() { return std::exchange(released_, {}); }
  void Retire(OperationPtr&& operation) {
    if (operation) released_.push_back(std::move(operation));
  }

  // Empties the queue without completing anything; the operations are
  // handed back to be dropped after unlocking.
  std::vector<OperationPtr> TakeAll();

  bool Empty() const { return entries_.empty(); }
  uint8_t InterestMask(int descriptor) const;

 private:
  using Entries = std::unordered_map<int, StreamEntry>;
  using DeadlineKey = std::tuple<Clock::time_point, int, bool>;  // deadline, descriptor, write

  void DoGet(int descriptor, uint8_t events, OperationSlot& slot, OperationPtr& out);
  void DoRelease(int descriptor, bool write, const OperationPtr& dispatched, OperationSlot& slot,
                 bool finished, CompletionBatch& batch);
  // `now` is null for a cancel or a stop, which give a non-success error.
  Change FinishOperations(Entries::iterator entry, const Error& error, CompletionBatch& batch,
                          const Clock::time_point* now);
  void DoFinish(int descriptor, bool write, const Clock::time_point* now, OperationSlot& slot,
                const Error& error, CompletionBatch& batch);

  // Keep the deadline index in step with a slot's operation.
  void Store(int descriptor, bool write, OperationSlot& slot, OperationPtr&& operation);
  OperationPtr Take(int descriptor, bool write, OperationSlot& slot);

  Entries entries_;
  // Current operations with a deadline, earliest first, so that a sweep
  // costs nothing for operations that are not due.
  std::set<DeadlineKey> deadlines_;
  std::vector<OperationPtr> released_;
};

}  // namespace Vardent::Network
