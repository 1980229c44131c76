// The per-unit operation table.
#include "network/operation_queue.h"

#include <algorithm>

#include "common/assertion.h"
#include "common/console.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/operation_queue";

// Takes the completion now, so that no later path can deliver it twice.
void Settle(const OperationPtr& operation, const Error& error, CompletionBatch& batch) {
  // An operation whose completion was taken elsewhere adds no task.
  if (Completion completion = operation->TakeCompletion()) {
    batch.push_back(CompletionTask(std::move(completion), error));
  }
}

// A free slot counts as 0, so it leaves the other slot's bits alone in the OR.
uint8_t FlagOf(const OperationQueue::OperationSlot& slot) {
  return slot.operation ? static_cast<uint8_t>(slot.operation->GetWantedFlag()) : 0;
}

}  // namespace

uint8_t OperationQueue::StreamEntry::InterestMask() const { return FlagOf(read) | FlagOf(write); }

uint8_t OperationQueue::InterestMask(int descriptor) const {
  const auto found = entries_.find(descriptor);
  return found == entries_.end() ? 0 : found->second.InterestMask();
}

void OperationQueue::Store(int descriptor, bool write, OperationSlot& slot,
                           OperationPtr&& operation) {
  slot.operation = std::move(operation);
  // Deadline() returns a mutable reference, so the slot keeps its own copy. Take must erase
  // exactly the key inserted here.
  slot.indexed = slot.operation->Deadline();
  if (slot.indexed != Clock::time_point::max()) {
    deadlines_.emplace(slot.indexed, descriptor, write);
  }
}

// Moving the pointer out leaves the slot free. The dispatching flag and the pending Error stay as
// they are; callers deal with them.
OperationPtr OperationQueue::Take(int descriptor, bool write, OperationSlot& slot) {
  if (slot.indexed != Clock::time_point::max()) {
    deadlines_.erase(DeadlineKey(slot.indexed, descriptor, write));
    slot.indexed = Clock::time_point::max();
  }
  return std::move(slot.operation);
}

Change OperationQueue::Add(int descriptor, OperationPtr& operation, CompletionBatch* displaced) {
  const uint8_t flag = operation->GetWantedFlag();
  VARDENT_ASSERT(flag == kWantRead || flag == kWantWrite || flag == kWantError, kFile, 60, "Add");
  const bool write = operation->IsWrite();
  StreamEntry& entry = entries_[descriptor];
  entry.descriptor = descriptor;
  // The mask is computed from the current operations, so the old value must be read before the
  // slot changes. A new descriptor gets an empty entry above and starts from 0.
  const uint8_t old_mask = entry.InterestMask();
  OperationSlot& slot = write ? entry.write : entry.read;
  if (slot.operation) {
    if (!slot.operation->IsReplaceable()) {
      // The entry existed already: a slot holds an operation.
      VARDENT_THROW(0x9800fa, kFile, 69, "Add",
                    "%1% operation is already in progress for socket %2%.",
                    std::string(write ? "Write" : "Read"), descriptor);
    }
    // The old operation must leave the index before Store overwrites slot.indexed; otherwise its
    // deadline key would stay behind with nothing pointing to it.
    OperationPtr replaced = Take(descriptor, write, slot);
    Store(descriptor, write, slot, std::move(operation));
    operation = std::move(replaced);
    // During a dispatch the flag stays set although the slot now holds the newer operation. DoGet
    // therefore hands out neither until DoRelease has settled the old one and cleared the flag.
    if (!slot.dispatching) {
      if (displaced != nullptr && operation->IoCompletionAllowed()) {
        Settle(operation, Success(), *displaced);
      } else {
        PostCompletion(operation, Success());
      }
    }
  } else {
    VARDENT_ASSERT(!slot.dispatching && slot.pending.GetCode() == 0, kFile, 77, "Add");
    Store(descriptor, write, slot, std::move(operation));
  }
  // When a write (2) displaces a dispatching watch (4), this reports 4 to 4, and the later Release
  // returns 2 for the unit to apply.
  return MakeChange(old_mask, entry.Dispatching() ? old_mask : entry.InterestMask());
}

uint8_t OperationQueue::Get(int descriptor, uint8_t events, OperationPtr& read,
                            OperationPtr& write) {
  const auto found = entries_.find(descriptor);
  if (found == entries_.end()) {
    PrintToStderr(
        Trace::Text(VARDENT_STATIC_TEXT("No operations for stream %1% registered (io event %2%).")),
        Trace::MakeParams(descriptor, static_cast<unsigned>(events)));
    return 0;
  }
  StreamEntry& entry = found->second;
  const uint8_t mask = entry.InterestMask();
  if ((events & mask) == 0) {
    PrintToStderr(
        Trace::Text(VARDENT_STATIC_TEXT(
            "IO event %1% doesn't match current operations for stream %2% (waiting for %3%).")),
        Trace::MakeParams(static_cast<unsigned>(events), descriptor, static_cast<unsigned>(mask)));
    return 0;
  }
  DoGet(descriptor, events, entry.read, read);
  DoGet(descriptor, events, entry.write, write);
  // The mask covers the whole descriptor, not just what was handed out: with a read and a write
  // waiting, event 1 hands out the read and returns 3. Both pointers should come in empty, as a
  // leftover one would count as handed out.
  return (read || write) ? mask : 0;
}

void OperationQueue::DoGet(int descriptor, uint8_t events, OperationSlot& slot, OperationPtr& out) {
  if (!slot.operation) return;
  const uint8_t flag = slot.operation->GetWantedFlag();
  if ((flag & events) == 0) return;
  if (slot.dispatching) {
    PrintToStderr(
        Trace::Text(VARDENT_STATIC_TEXT(
            "Operation for stream %1% is already dispatching. Event is %2%, waiting "
            "for %3%.")),
        Trace::MakeParams(descriptor, static_cast<unsigned>(events), static_cast<unsigned>(flag)));
    return;
  }
  // A pending Error is stored only during a dispatch, and DoRelease clears it.
  VARDENT_ASSERT(slot.pending.GetCode() == 0, kFile, 120, "DoGet");
  slot.dispatching = true;
  // The slot keeps its reference, so the mask, a cancel and a sweep still see the operation while
  // it runs.
  out = slot.operation;
}

uint8_t OperationQueue::Release(int descriptor, const OperationPtr& read, const OperationPtr& write,
                                bool read_finished, bool write_finished, CompletionBatch& batch) {
  VARDENT_ASSERT(read || write, kFile, 128, "Release");
  const auto found = entries_.find(descriptor);
  // FinishOperations keeps an entry while one of its slots dispatches, so the entry is still here
  // when the dispatch ends.
  VARDENT_ASSERT(found != entries_.end(), kFile, 130, "Release");
  StreamEntry& entry = found->second;
  if (read) DoRelease(descriptor, false, read, entry.read, read_finished, batch);
  if (write) DoRelease(descriptor, true, write, entry.write, write_finished, batch);
  const uint8_t mask = entry.InterestMask();
  // Each operation wants a non-zero flag, so a mask of 0 means that both slots are free.
  if (mask == 0) entries_.erase(found);
  return mask;
}

void OperationQueue::DoRelease(int descriptor, bool write, const OperationPtr& dispatched,
                               OperationSlot& slot, bool finished, CompletionBatch& batch) {
  VARDENT_ASSERT(slot.dispatching && slot.operation, kFile, 141, "DoRelease");
  // Add refuses to displace an operation that is not replaceable, so only a watch can differ from
  // the slot's current operation here.
  VARDENT_ASSERT(dispatched->IsReplaceable() || slot.operation == dispatched, kFile, 142,
                 "DoRelease");
  slot.dispatching = false;
  if (slot.operation != dispatched) {
    // A watch displaced while it ran; a finished one is already in the
    // pass's batch. The newer operation stays current.
    if (!finished) Settle(dispatched, Success(), batch);
  } else if (finished) {
    // A finished attempt has its outcome already, so a cancel or timeout that arrived meanwhile is
    // dropped. If it stayed, it would trip the assertion of a later Add to this slot.
    released_.push_back(Take(descriptor, write, slot));
    slot.pending = Error();
    return;
  }
  // An unfinished operation would go back to waiting; an Error noted during the dispatch ends it
  // here instead. Settle comes before Take because Take empties the slot.
  if (slot.pending.GetCode() != 0) {
    Settle(slot.operation, slot.pending, batch);
    released_.push_back(Take(descriptor, write, slot));
    slot.pending = Error();
  }
}

Change OperationQueue::FinishOperations(Entries::iterator entry, const Error& error,
                                        CompletionBatch& batch, const Clock::time_point* now) {
  // Success without a time would finish nothing: DoFinish leaves an operation alone when it is
  // neither overdue nor given an error.
  VARDENT_ASSERT(error.GetCode() != 0 || now != nullptr, kFile, 162, "FinishOperations");
  if (entry == entries_.end()) return MakeChange(0, 0);
  StreamEntry& stream = entry->second;
  const uint8_t old_mask = stream.InterestMask();
  DoFinish(stream.descriptor, false, now, stream.read, error, batch);
  DoFinish(stream.descriptor, true, now, stream.write, error, batch);
  // The registration stays until Release, even if the idle slot was emptied. Cancelling a
  // dispatching read beside an idle write takes the write out and reports 3 to 3; Release then
  // returns the real mask.
  if (stream.Dispatching()) return MakeChange(old_mask, old_mask);
  const uint8_t new_mask = stream.InterestMask();
  if (new_mask == 0) entries_.erase(entry);
  return MakeChange(old_mask, new_mask);
}

void OperationQueue::DoFinish(int descriptor, bool write, const Clock::time_point* now,
                              OperationSlot& slot, const Error& error, CompletionBatch& batch) {
  if (!slot.operation) return;
  Error outcome;
  // The comparison is strict, as in FinishExpired: a deadline equal to now is not overdue yet.
  if (now != nullptr && slot.operation->Deadline() < *now) {
    outcome = VARDENT_ERROR(0x980192, kFile, 179, "DoFinish", "Socket %1% timeout.", descriptor);
  } else {
    outcome = error;
  }
  if (outcome.GetCode() == 0) return;
  if (slot.dispatching) {
    // A later Error replaces an earlier one, so the last to arrive during the dispatch counts.
    slot.pending = std::move(outcome);
    return;
  }
  // The task owns the operation, which has left the slot and the index. Unlike in Settle, its
  // completion is taken only when the batch runs, and PostCompletion then passes it on to the
  // pool.
  batch.push_back([operation = Take(descriptor, write, slot), outcome = std::move(outcome)]() {
    PostCompletion(operation, outcome);
  });
}

Change OperationQueue::Cancel(int descriptor, const Error& error, CompletionBatch& batch) {
  return FinishOperations(entries_.find(descriptor), error, batch, nullptr);
}

std::vector<InterestChange> OperationQueue::FinishAll(const Error& error, CompletionBatch& batch) {
  std::vector<InterestChange> changes;
  changes.reserve(entries_.size());
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // FinishOperations may erase this entry, so the next iterator and the descriptor are read
    // first. Erasing from an unordered_map leaves iterators to other elements valid.
    const auto next = std::next(entry);
    const int descriptor = entry->first;
    const Change change = FinishOperations(entry, error, batch, nullptr);
    changes.push_back({descriptor, OldMask(change), NewMask(change)});
    entry = next;
  }
  return changes;
}

std::vector<InterestChange> OperationQueue::FinishExpired(CompletionBatch& batch) {
  const Clock::time_point now = Clock::now();
  // The descriptors are gathered first because finishing an operation erases its key from the set
  // being walked. Keys are in deadline order, so with deadlines 3, 5 and 9 and now at 6 the walk
  // stops at the third.
  std::vector<int> due;
  for (auto key = deadlines_.begin(); key != deadlines_.end() && std::get<0>(*key) < now; ++key) {
    due.push_back(std::get<1>(*key));
  }
  std::sort(due.begin(), due.end());
  // A descriptor whose read and write are both overdue is listed twice, but one call handles both
  // slots.
  due.erase(std::unique(due.begin(), due.end()), due.end());
  std::vector<InterestChange> changes;
  for (const int descriptor : due) {
    const Change change = FinishOperations(entries_.find(descriptor), Success(), batch, &now);
    // The mask can stay the same although an operation ended: with watches in both slots, one
    // timing out still leaves 4.
    if (OldMask(change) != NewMask(change)) {
      changes.push_back({descriptor, OldMask(change), NewMask(change)});
    }
  }
  return changes;
}

std::vector<OperationPtr> OperationQueue::TakeAll() {
  std::vector<OperationPtr> taken = TakeReleased();
  for (auto& [descriptor, entry] : entries_) {
    // The index is cleared as a whole below, so the operations are moved out without Take.
    if (entry.read.operation) taken.push_back(std::move(entry.read.operation));
    if (entry.write.operation) taken.push_back(std::move(entry.write.operation));
  }
  entries_.clear();
  deadlines_.clear();
  return taken;
}

void OperationQueue::CollectInterest(InterestLists& lists) const {
  lists.read.clear();
  lists.write.clear();
  lists.error.clear();
  for (const auto& [descriptor, entry] : entries_) {
    const uint8_t mask = entry.InterestMask();
    if (mask == 0) continue;
    if (mask & kWantRead) lists.read.push_back(descriptor);
    if (mask & kWantWrite) lists.write.push_back(descriptor);
    // Each waiting descriptor goes in here, so an error also reaches one that wants only to read
    // or write. A lone watch is in this list only.
    lists.error.push_back(descriptor);
  }
}

}  // namespace Vardent::Network
