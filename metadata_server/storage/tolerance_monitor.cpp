// The tolerance monitor: marks of incomplete fragments, their statistics and
// the choice of the next fragment to restore.
#include "metadata_server/storage/tolerance_monitor.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "common/exception.h"
#include "logging_lib/log_context.h"
#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/database/garbage_heap.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/fragment_ids.h"

namespace Vardent {

namespace {

// Being odd, the multiplier maps different addresses to different 64-bit products, and carries mix
// the address bits towards the top of the product.
constexpr uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15;
constexpr int64_t kSecond = 1'000'000'000;

uint8_t Capped(uint8_t count) { return std::min(count, ToleranceMonitor::kMaxChunks); }

// With k 4, 6 chunks present give 3, 4 give 1 and 3 give -1. The result is never 0, which leaves
// that value free for RestoreImmediately. The clamp matters at the ends: k 0 with 15 present would
// give 16, one past the last heap.
int8_t PriorityOf(int present, int k) {
  const int priority = present >= k ? present - k + 1 : present - k;
  return static_cast<int8_t>(
      std::clamp(priority, -128, static_cast<int>(ToleranceMonitor::kPriorities) - 1));
}

}  // namespace

ToleranceMonitor::ToleranceMonitor(GarbageHeap const& garbage) : garbage_(garbage) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("ToleranceMonitor"))));
  for (size_t n = 0; n < kPriorities; ++n) {
    incomplete_[n] =
        std::make_unique<StatisticLib::Gauge>("IncompleteFragments<%1%>", static_cast<uint32_t>(n));
  }
  // Made in this order.
  data_loss_[kRedundant] = std::make_unique<StatisticLib::Gauge>("RedundantDataLost");
  data_loss_[kPartial] = std::make_unique<StatisticLib::Gauge>("PartialDataLost");
  data_loss_[kTotal] = std::make_unique<StatisticLib::Gauge>("TotalDataLost");
  delays_.fill(kDefaultDelay);
}

ToleranceMonitor::~ToleranceMonitor() { Clear(); }

// ---- The table of entries ----

uint64_t ToleranceMonitor::HashOf(FragmentChunks const* entry) const {
  // Only the address is hashed; the entry itself is not read. The high bits of the product choose
  // the home slot, and FindSlot and InsertSlot use the low 32 as the tag.
  return reinterpret_cast<uintptr_t>(entry) * kFibonacciMultiplier;
}

// Linear probing from the home slot, ended by the first empty slot. The loop terminates because
// InsertSlot keeps at least a quarter of the table empty.
size_t ToleranceMonitor::FindSlot(FragmentChunks const* entry) const {
  const uint64_t hash = HashOf(entry);
  const auto tag = static_cast<uint32_t>(hash);
  for (size_t slot = hash >> shift_; slots_[slot].mark != 0; slot = Next(slot)) {
    if (slots_[slot].tag == tag && MarkAt(slots_[slot].mark - 1).entry == entry) return slot;
  }
  return kNone;
}

void ToleranceMonitor::InsertSlot(FragmentChunks const* entry, uint32_t mark) {
  // At most three quarters full.
  if (4 * (static_cast<size_t>(count_) + 1) > 3 * slots_.size()) Rehash(2 * slots_.size());
  // count_ does not include the new mark yet: 16 slots take 12 marks, and the 13th doubles the
  // table first. The caller must have made sure that the entry is absent, as no duplicate is
  // looked for here.
  const uint64_t hash = HashOf(entry);
  // Taken after the possible Rehash, which changes shift_.
  size_t slot = hash >> shift_;
  while (slots_[slot].mark != 0) slot = Next(slot);
  slots_[slot] = Slot{mark + 1, static_cast<uint32_t>(hash)};
}

// Closes the gap by moving later entries of the probe run back, so no deleted markers are needed.
// The homes are recomputed from the marks, so every mark still named by the table must be intact
// when this runs.
void ToleranceMonitor::RemoveSlot(size_t gap) {
  // An entry may move into the gap when its home does not lie cyclically
  // within (gap, slot]: its probe run then still reaches it.
  for (size_t slot = Next(gap); slots_[slot].mark != 0; slot = Next(slot)) {
    const size_t home = HashOf(MarkAt(slots_[slot].mark - 1).entry) >> shift_;
    // The second case is a run that wraps past the end of the table. With 16 slots, gap 14 and
    // slot 1, an entry with home 15 stays, while one with home 14 must move, or the empty slot 14
    // would hide it.
    const bool reachable =
        gap <= slot ? (gap < home && home <= slot) : (gap < home || home <= slot);
    if (reachable) continue;
    slots_[gap] = slots_[slot];
    gap = slot;
  }
  slots_[gap] = Slot{0, 0};
}

// The capacity must be a power of two: Next wraps with a mask, and the shift is derived from the
// trailing zero count, so 32 slots give 64 - 5 = 59.
void ToleranceMonitor::Rehash(size_t capacity) {
  std::vector<Slot> old(capacity, Slot{0, 0});
  // The new table must be in slots_ before the probing below, because Next takes its mask from
  // slots_.size().
  old.swap(slots_);
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  for (Slot const& slot : old) {
    if (slot.mark == 0) continue;
    size_t home = HashOf(MarkAt(slot.mark - 1).entry) >> shift_;
    while (slots_[home].mark != 0) home = Next(home);
    slots_[home] = slot;
  }
}

// ---- The heaps, one per priority, oldest time on top ----

void ToleranceMonitor::Place(std::vector<uint32_t>& heap, uint32_t position, uint32_t index) {
  // Heap and mark point at each other; writing both here keeps heapSlot right through every move.
  heap[position] = index;
  MarkAt(index).heapSlot = position;
}

// Carries the mark as a hole: later parents are copied down and the mark is written once at the
// end. That last Place also runs when nothing moved, and HeapPush relies on it to set heapSlot for
// the first time.
void ToleranceMonitor::SiftUp(std::vector<uint32_t>& heap, uint32_t position) {
  const uint32_t index = heap[position];
  const int64_t time = MarkAt(index).time;
  while (position > 0) {
    const uint32_t parent = (position - 1) / 2;
    if (MarkAt(heap[parent]).time <= time) break;
    Place(heap, position, heap[parent]);
    position = parent;
  }
  Place(heap, position, index);
}

void ToleranceMonitor::SiftDown(std::vector<uint32_t>& heap, uint32_t position) {
  const uint32_t index = heap[position];
  const int64_t time = MarkAt(index).time;
  const auto size = static_cast<uint32_t>(heap.size());
  for (;;) {
    uint32_t child = 2 * position + 1;
    if (child >= size) break;
    // Takes the older of the two children, so that the one moved up is not later than its new
    // sibling.
    if (child + 1 < size && MarkAt(heap[child + 1]).time < MarkAt(heap[child]).time) ++child;
    if (MarkAt(heap[child]).time >= time) break;
    Place(heap, position, heap[child]);
    position = child;
  }
  Place(heap, position, index);
}

void ToleranceMonitor::HeapPush(uint32_t index) {
  Mark& mark = MarkAt(index);
  // Marks that cannot be rebuilt are in the table and the statistics but in no heap, so Process
  // never picks them.
  if (mark.priority < 0) {
    mark.heapSlot = kNone;
    return;
  }
  std::vector<uint32_t>& heap = heaps_[mark.priority];
  heap.push_back(index);
  SiftUp(heap, static_cast<uint32_t>(heap.size() - 1));
}

void ToleranceMonitor::HeapErase(Mark const& mark) {
  if (mark.priority < 0) return;
  std::vector<uint32_t>& heap = heaps_[mark.priority];
  const uint32_t position = mark.heapSlot;
  const uint32_t last = heap.back();
  heap.pop_back();
  // The erased mark was itself the last element, so there is no hole to fill.
  if (position == heap.size()) return;
  Place(heap, position, last);
  // The former last element may come from another subtree and be older than its new parent, so
  // both directions are tried. At most one of them moves it, and its position is read again in
  // between.
  SiftUp(heap, position);
  SiftDown(heap, MarkAt(last).heapSlot);
}

void ToleranceMonitor::HeapFix(Mark const& mark) {
  if (mark.priority < 0) return;
  std::vector<uint32_t>& heap = heaps_[mark.priority];
  const uint32_t index = heap[mark.heapSlot];
  SiftUp(heap, mark.heapSlot);
  SiftDown(heap, MarkAt(index).heapSlot);
}

void ToleranceMonitor::SetPriority(uint32_t index, int8_t priority) {
  Mark& mark = MarkAt(index);
  if (mark.priority == priority) return;
  // HeapErase finds the heap through the old priority, so it must run before the field changes;
  // HeapPush then uses the new one. The time is kept, so the mark takes its place by age in the
  // new heap.
  HeapErase(mark);
  mark.priority = priority;
  HeapPush(index);
}

// ---- Statistics ----

ToleranceMonitor::Amounts ToleranceMonitor::AmountsOf(Mark const& mark) {
  Amounts amounts{};
  // Widened to 64 bits so that the products below cannot overflow. With size 4096, k 4, minimum 5
  // and wanted 6, 4 chunks present give 4096 * 1 / 4 = 1024 partial and 1024 redundant; 3 present
  // give 4096 total.
  const uint64_t size = mark.physicalSize;
  const uint64_t n = mark.present;
  // Avoids a division by zero, and makes an entry with k 0 and no chunk count as a total loss.
  const uint64_t k = std::max<uint64_t>(mark.k, 1);
  if (n < k) {
    amounts[kTotal] = size;
    return amounts;
  }
  if (n < mark.minimum) amounts[kPartial] = size * (mark.minimum - n) / k;
  if (mark.minimum < mark.wanted) {
    // The subtraction cannot wrap: Update keeps marks only while present is below wanted, and the
    // condition above covers minimum.
    amounts[kRedundant] = size * (mark.wanted - std::max<uint64_t>(n, mark.minimum)) / k;
  }
  return amounts;
}

// Adds or takes back one mark's amounts. A call with -1 must see the same fields as the earlier
// call with +1, so it has to come before they are overwritten. The sums follow every change, while
// in bulk mode the gauges wait for SetBulk(false).
void ToleranceMonitor::Register(Mark const& mark, int sign) {
  auto post = [this, sign](StatisticLib::Gauge& gauge, int64_t& sum, int64_t& held,
                           uint64_t amount) {
    if (amount == 0) return;
    const int64_t change = sign * static_cast<int64_t>(amount);
    sum += change;
    if (bulk_) {
      held += change;
    } else {
      gauge.Add(change);
    }
  };
  const Amounts amounts = AmountsOf(mark);
  for (size_t i = 0; i < kDataLossFlows; ++i) {
    post(*data_loss_[i], data_loss_sums_[i], data_loss_held_[i], amounts[i]);
  }
  // present is below wanted, which is at most 16, so it is a valid index into the 16 gauges.
  post(*incomplete_[mark.present], incomplete_sums_[mark.present], incomplete_held_[mark.present],
       1);
}

void ToleranceMonitor::SetBulk(bool on) {
  bulk_ = on;
  if (on) return;
  for (size_t n = 0; n < kPriorities; ++n) {
    // Only the net change is posted: a mark added and removed during the bulk phase cancels out
    // and posts nothing.
    if (incomplete_held_[n] != 0) incomplete_[n]->Add(std::exchange(incomplete_held_[n], 0));
  }
  for (size_t i = 0; i < kDataLossFlows; ++i) {
    if (data_loss_held_[i] != 0) data_loss_[i]->Add(std::exchange(data_loss_held_[i], 0));
  }
}

// ---- Operations ----

void ToleranceMonitor::Update(uint64_t fragment, FragmentChunks const& entry) {
  const uint8_t present = entry.CountServers();
  const uint8_t wanted = Capped(entry.wanted);
  if (present >= wanted) {
    Remove(entry);
    return;
  }
  const int8_t priority = PriorityOf(present, entry.k);
  const size_t slot = FindSlot(&entry);
  uint32_t index = 0;
  if (slot != kNone) {
    index = slots_[slot].mark - 1;
    // Takes back the old amounts while the mark still holds the values they were computed from.
    Register(MarkAt(index), -1);
    // This also replaces a priority 0 set earlier by RestoreImmediately.
    SetPriority(index, priority);
  } else {
    index = count_;
    // Indexes are dense, so a new mark goes at count_. Index 4096 is the first to need a second
    // block, unless EraseMark left a spare one. Existing blocks do not move when one is added, so
    // references to marks stay valid.
    if ((index >> kBlockBits) == blocks_.size()) {
      blocks_.push_back(std::make_unique<Mark[]>(size_t{1} << kBlockBits));
    }
    MarkAt(index) = Mark{&entry, fragment, Now(), kNone, 0, priority, 0, 0, 0, 0};
    InsertSlot(&entry, index);
    ++count_;
    // The mark must be written before this, since sifting reads its time and priority.
    HeapPush(index);
  }
  Mark& mark = MarkAt(index);
  mark.physicalSize = entry.physicalSize;
  mark.present = present;
  mark.wanted = wanted;
  mark.minimum = Capped(entry.minimum);
  mark.k = entry.k;
  Register(mark, +1);
  VARDENT_LOG(*this, LoggingLib::Debug, "Fragment 0x%x1% now monitored with priority %2%.",
              fragment, priority);
}

// The order matters: statistics, heap and table all read the mark or its neighbours, so they are
// updated before the last mark is copied over it. Any reference to the erased or the last mark
// names something else afterwards.
void ToleranceMonitor::EraseMark(size_t slot) {
  const uint32_t index = slots_[slot].mark - 1;
  Mark& mark = MarkAt(index);
  Register(mark, -1);
  HeapErase(mark);
  RemoveSlot(slot);
  const uint32_t last = --count_;
  if (index != last) {
    // The last mark fills the hole: its slot and heap position follow it.
    Mark const& moved = MarkAt(last);
    // The lookup still works because the slot names the old index and the last mark has not been
    // cleared.
    slots_[FindSlot(moved.entry)].mark = index + 1;
    if (moved.priority >= 0) heaps_[moved.priority][moved.heapSlot] = index;
    mark = moved;
  }
  // One spare block, so that a count going to and fro across a block's
  // border does not allocate every time.
  const size_t needed = (static_cast<size_t>(count_) + (1u << kBlockBits) - 1) >> kBlockBits;
  // With 4096 marks left one block is needed, so a second is kept and a third is freed.
  if (blocks_.size() > needed + 1) blocks_.pop_back();
}

void ToleranceMonitor::Remove(FragmentChunks const& entry) {
  const size_t slot = FindSlot(&entry);
  if (slot == kNone) return;
  // Copied out first, because EraseMark may put another fragment's mark in this place.
  const uint64_t fragment = MarkAt(slots_[slot].mark - 1).fragment;
  EraseMark(slot);
  VARDENT_LOG(*this, LoggingLib::Debug, "Fragment 0x%x1% no longer monitored.", fragment);
}

void ToleranceMonitor::Clear() {
  // The flows hold the sums less what is held back.
  for (size_t n = 0; n < kPriorities; ++n) {
    const int64_t posted =
        std::exchange(incomplete_sums_[n], 0) - std::exchange(incomplete_held_[n], 0);
    if (posted != 0) incomplete_[n]->Subtract(posted);
  }
  for (size_t i = 0; i < kDataLossFlows; ++i) {
    const int64_t posted =
        std::exchange(data_loss_sums_[i], 0) - std::exchange(data_loss_held_[i], 0);
    if (posted != 0) data_loss_[i]->Subtract(posted);
  }
  blocks_.clear();
  count_ = 0;
  slots_.assign(kMinSlots, Slot{0, 0});
  shift_ = 60;
  // Swapping with a temporary frees the heap's memory, which clear() would keep.
  for (auto& heap : heaps_) std::vector<uint32_t>().swap(heap);
}

void ToleranceMonitor::Reserve(size_t marks) {
  // The fill bound of InsertSlot.
  size_t capacity = slots_.size();
  while (4 * marks > 3 * capacity) capacity *= 2;
  // For 1000 marks the capacity becomes 2048, as three quarters of 1024 is only 768. The table
  // never shrinks here.
  if (capacity > slots_.size()) Rehash(capacity);
  // Reserves only the block pointers; Update still allocates the blocks themselves.
  blocks_.reserve((marks >> kBlockBits) + 1);
}

void ToleranceMonitor::SetDelays(std::vector<int64_t> const& delays) {
  if (delays.empty()) return;
  std::array<int64_t, kPriorities> table{};
  table[0] = delays.front() / 2;
  // Delays {10, 20} give the table 5, 10, 20, 20 and so on. It is built before the lock is taken,
  // so the spinlock covers only the copy.
  for (size_t p = 1; p < kPriorities; ++p) table[p] = delays[std::min(p - 1, delays.size() - 1)];
  SpinLocker lock(&spin_);
  delays_ = table;
}

std::array<int64_t, ToleranceMonitor::kPriorities> ToleranceMonitor::GetDelays() {
  SpinLocker lock(&spin_);
  return delays_;
}

bool ToleranceMonitor::GetMark(FragmentChunks const& entry, int8_t& priority, int64_t& time) const {
  const size_t slot = FindSlot(&entry);
  if (slot == kNone) return false;
  Mark const& mark = MarkAt(slots_[slot].mark - 1);
  priority = mark.priority;
  time = mark.time;
  return true;
}

int64_t ToleranceMonitor::Process() {
  const std::array<int64_t, kPriorities> delays = GetDelays();
  if (count_ == 0) {
    VARDENT_LOG(*this, LoggingLib::Info, "No fragments monitored.");
    return std::max(delays[0], kMinimumWait);
  }
  VARDENT_LOG(*this, LoggingLib::Info, "%1% fragments monitored.", static_cast<uint64_t>(count_));
  const int64_t now = Now();
  int64_t next = std::numeric_limits<int64_t>::max();
  // 127 means that nothing is ready; real values are 0 to 15.
  int8_t best = 127;
  // The top of each heap is its priority's oldest mark: when it is not
  // ready, none of that priority is.
  for (size_t p = 0; p < kPriorities; ++p) {
    if (heaps_[p].empty()) continue;
    // Saturated, so that a very large delay means a far future time instead of overflowing into
    // the past.
    const int64_t ready = AddSaturated(MarkAt(heaps_[p].front()).time, delays[p]);
    if (now < ready) {
      next = std::min(next, ready);
      continue;
    }
    best = static_cast<int8_t>(p);
    // Lower priorities are visited first, so the first ready top is the most urgent one and the
    // rest need no look.
    break;
  }
  if (best == 127) {
    // If all marks have negative priorities, next is still the maximum; the bound by delays[0]
    // below keeps the wait finite.
    const int64_t wait = SubtractSaturated(next, now);
    VARDENT_LOG(*this, LoggingLib::Info, "Next fragment ready time after %1% seconds.",
                wait / kSecond);
    // With delays[0] at 500 ms, a wait of 30 ms becomes 100 ms and one of 3 s becomes 500 ms.
    // Capping at delays[0] lets marks that get priority 0 meanwhile be noticed in time.
    return std::max(std::min(std::max(wait, kShortestIdleWait), delays[0]), kMinimumWait);
  }
  if (best > 0) {
    VARDENT_LOG(*this, LoggingLib::Info, "Have ready fragments with priority %1%.", best);
  }
  const uint32_t index = heaps_[best].front();
  Mark& mark = MarkAt(index);
  // A failed attempt, too, postpones the fragment by its delay.
  mark.time = now;
  // The new time breaks the heap order at the top, so the mark sinks before anything else uses the
  // heap.
  HeapFix(mark);
  if (Restore(mark, best == 0)) return kRetryAfterSuccess;
  VARDENT_LOG(*this, LoggingLib::Info, "Can't restore fragment 0x%x1% right now.", mark.fragment);
  return kRetryAfterFailure;
}

void ToleranceMonitor::RestoreImmediately(uint64_t fragment, FragmentChunks const& entry) {
  const uint8_t present = entry.CountServers();
  // Too few chunks to rebuild from, or nothing missing: neither case is scheduled here.
  if (present < entry.k || present >= Capped(entry.wanted)) return;
  const size_t slot = FindSlot(&entry);
  if (slot == kNone) {
    VARDENT_LOG(*this, LoggingLib::Major, "Fragment 0x%x1% is incomplete and not monitored!",
                fragment);
    return;
  }
  const uint32_t index = slots_[slot].mark - 1;
  Mark& mark = MarkAt(index);
  const int64_t now = Now();
  int64_t first_delay = 0;
  {
    SpinLocker lock(&spin_);
    first_delay = delays_[0];
  }
  if (now >= AddSaturated(mark.time, first_delay)) {
    if (Restore(mark, true)) {
      // Unlike in Process, the time changes only on success. After a failure the mark goes to
      // priority 0 with its old time, so it is already ready for the next Process.
      mark.time = now;
      HeapFix(mark);
      return;
    }
    VARDENT_LOG(*this, LoggingLib::Warning, "Can't restore fragment 0x%x1% right now.",
                mark.fragment);
  } else {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Fragment 0x%x1% has already tryed to restore %2% seconds ago.", mark.fragment,
                SubtractSaturated(now, mark.time) / kSecond);
  }
  // The time is kept, so a recently tried fragment becomes ready once delay[0] has passed since
  // that attempt.
  SetPriority(index, 0);
  VARDENT_LOG(*this, LoggingLib::Info, "Fragment 0x%x1% now monitored with zero priority.",
              mark.fragment);
}

// Returns whether RestoreChunk accepted an order. The mark stays either way; it goes only when
// Update finds the fragment complete, or through Remove or Clear.
bool ToleranceMonitor::Restore(Mark const& mark, bool urgent) {
  VARDENT_LOG(*this, LoggingLib::Info, "Try to restore fragment 0x%x1%.", mark.fragment);
  try {
    FragmentChunks const& entry = *mark.entry;
    std::vector<std::string> addresses(kMaxChunks);
    std::vector<uint64_t> missing;
    std::set<Server const*> excluded = garbage_.ServersOfFragment(mark.fragment);
    uint8_t present = 0;
    for (uint8_t index = 0; index < kMaxChunks; ++index) {
      if (Server const* const holder = entry.GetServer(index)) {
        // Addresses are placed by chunk index; those of missing chunks stay empty strings.
        addresses[index] = holder->GetAddress();
        excluded.insert(holder);
        ++present;
      } else {
        missing.push_back(MakeChunkId(mark.fragment, index));
      }
    }
    const uint8_t wanted = Capped(entry.wanted);
    // All absent indexes up to 15 were collected, and only the lowest are kept. With 6 wanted and
    // chunks 0, 1, 2 and 5 held, 3 and 4 remain. The min prevents a negative count.
    missing.resize(wanted - std::min(present, wanted));
    ServersMonitor* const servers = ServersMonitor::Instance();
    if (servers == nullptr) return false;
    bool sent = servers->RestoreChunk(excluded, missing, addresses, entry.k, false);
    // Only urgent fragments get a second try, with the last argument set to true.
    if (!sent && urgent) sent = servers->RestoreChunk(excluded, missing, addresses, entry.k, true);
    return sent;
  } catch (Error const& error) {
    // An Error counts as a failed attempt, so Process goes on with its retry delay instead of
    // being aborted.
    VARDENT_LOG(*this, LoggingLib::Minor, "Tolerance monitor error %1%. Fragment: 0x%x2%.", error,
                mark.fragment);
    return false;
  }
}

}  // namespace Vardent
