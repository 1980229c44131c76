// The garbage heap: dropping, taking back and collecting due chunks.
#include "metadata_server/database/garbage_heap.h"

#include <algorithm>
#include <bit>

#include "logging_lib/log_context.h"
#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/storage/server.h"
#include "requests/fragment_ids.h"

namespace Vardent {

namespace {
// Keeps (chunk, server) pairs in a hash table and hands them out for deletion once they have aged.
// Drop stamps a pair with a time, Collect batches the pairs whose time is old enough and stamps
// them anew, and the Take methods, Erase and ForgetServer remove them. slots_, size_ and shift_
// describe one table and must change together. mutex_ covers the delay and the jitter, not the
// table itself.
constexpr uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15;
}  // namespace

GarbageHeap::GarbageHeap() : statistic_(StatisticLib::MakeFlow("GarbageHeap")) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("GarbageCollector"))));
}

size_t GarbageHeap::HomeOfFragment(uint64_t fragment) const {
  // The top bits of the product pick the slot: with 16 slots shift_ is 60, which leaves 4 bits, 0
  // to 15.
  return static_cast<size_t>((fragment * kFibonacciMultiplier) >> shift_);
}

template <class Fn>
void GarbageHeap::ForFragment(uint64_t fragment, Fn&& fn) const {
  // The walk has no other end than an empty slot, so a full table would make it loop forever.
  for (size_t slot = HomeOfFragment(fragment); slots_[slot].server != nullptr; slot = Next(slot)) {
    if (GetChunkFragmentId(slots_[slot].chunk) == fragment) fn(slot);
  }
}

size_t GarbageHeap::Find(uint64_t chunk, Server const* server) const {
  size_t found = kNotFound;
  ForFragment(GetChunkFragmentId(chunk), [&](size_t slot) {
    if (slots_[slot].chunk == chunk && slots_[slot].server == server) found = slot;
  });
  return found;
}

void GarbageHeap::Insert(Entry const& entry) {
  // With 16 slots the ninth entry doubles the table, as 2 * 9 > 16. This comes before the home
  // slot is computed, because Rehash changes shift_.
  if (2 * (size_ + 1) > slots_.size()) Rehash(2 * slots_.size());
  size_t slot = HomeOfFragment(GetChunkFragmentId(entry.chunk));
  while (slots_[slot].server != nullptr) slot = Next(slot);
  slots_[slot] = entry;
  ++size_;
}

void GarbageHeap::RemoveAt(size_t gap) {
  // An entry may move into the gap when its home does not lie cyclically
  // within (gap, slot]: its probe run then still reaches it.
  for (size_t slot = Next(gap); slots_[slot].server != nullptr; slot = Next(slot)) {
    const size_t home = HomeOfFragment(GetChunkFragmentId(slots_[slot].chunk));
    // The second form is for a run that wraps past the end. With 16 slots, gap 14 and slot 1, an
    // entry with home 15 stays, and one with home 14 moves.
    const bool reachable =
        gap <= slot ? (gap < home && home <= slot) : (gap < home || home <= slot);
    if (reachable) continue;
    slots_[gap] = slots_[slot];
    gap = slot;
  }
  slots_[gap] = Entry{0, nullptr, 0};
  --size_;
}

void GarbageHeap::Remove(uint64_t chunk, Server const* server) {
  const size_t slot = Find(chunk, server);
  if (slot != kNotFound) RemoveAt(slot);
}

void GarbageHeap::Rehash(size_t capacity) {
  std::vector<Entry> old(capacity, Entry{0, nullptr, 0});
  old.swap(slots_);
  // Insert hashes with shift_ and counts in size_, so both are set before the entries go back in.
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  size_ = 0;
  for (Entry const& entry : old) {
    if (entry.server != nullptr) Insert(entry);
  }
}

void GarbageHeap::ShrinkIfSparse() {
  // Halving waits until under an eighth is used, far from the half that triggers growth, so
  // alternating drops and erases don't rehash each time. 32 slots shrink at 3 entries, not at 4.
  if (slots_.size() > kMinCapacity && 8 * size_ < slots_.size()) Rehash(slots_.size() / 2);
}

void GarbageHeap::Drop(uint64_t chunk, Server const* server) {
  VARDENT_LOG(*this, LoggingLib::Debug, "Drop chunk 0x%x1% in garbage heap. Server: %2%.", chunk,
              server->GetAddress());
  int64_t jitter = 0;
  {
    // SetRemoveDelay may replace the distribution from another thread, so the draw is locked. It
    // happens even when the pair turns out to be present.
    MutexLocker lock(&mutex_);
    jitter = Jitter();
  }
  if (Find(chunk, server) == kNotFound) Insert(Entry{chunk, server, AddSaturated(Now(), jitter)});
  UpdateStatistic();
}

void GarbageHeap::Erase(uint64_t chunk, Server const* server) {
  Remove(chunk, server);
  ShrinkIfSparse();
  UpdateStatistic();
}

bool GarbageHeap::Contains(uint64_t chunk, Server const* server) const {
  return Find(chunk, server) != kNotFound;
}

Server const* GarbageHeap::TakeChunk(uint64_t chunk) {
  Server const* first = nullptr;
  // Slots are not in address order, so the whole run is searched for the lowest server. Removal
  // waits until the walk is over, since it moves entries.
  ForFragment(GetChunkFragmentId(chunk), [&](size_t slot) {
    Server const* const server = slots_[slot].server;
    if (slots_[slot].chunk == chunk &&
        (first == nullptr || std::less<Server const*>()(server, first))) {
      first = server;
    }
  });
  if (first == nullptr) return nullptr;
  Remove(chunk, first);
  ShrinkIfSparse();
  VARDENT_LOG(*this, LoggingLib::Debug, "Restore useful chunk %1% from garbage heap. Server: %2%.",
              chunk, first->GetAddress());
  UpdateStatistic();
  return first;
}

bool GarbageHeap::TakeForFragment(uint64_t fragment, uint8_t wanted, Holders& out) {
  // The keys are copied first because each Remove below may shift the fragment's other entries to
  // new slots.
  std::vector<Key> entries;
  ForFragment(fragment, [&](size_t slot) {
    entries.push_back(Key{slots_[slot].chunk, slots_[slot].server});
  });
  if (entries.empty() || wanted == 0) return false;
  std::sort(entries.begin(), entries.end());
  unsigned next = 0;
  unsigned remaining = wanted;
  for (auto entry = entries.begin();
       entry != entries.end() && next < kChunksPerFragment && remaining > 0; ++entry) {
    const unsigned index = GetChunkIndex(entry->chunk);
    // With wanted 2 and indexes 0, 0, 3, the first 0 sets next to 1, the second is skipped, and 3
    // is taken.
    if (index < next) continue;  // another server's copy of an index already taken
    out[index] = entry->server;
    Remove(entry->chunk, entry->server);
    next = index + 1;
    --remaining;
  }
  ShrinkIfSparse();
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Restored %1% from %2% wanted chunks for fragment 0x%x3% from garbage heap. ",
              wanted - remaining, unsigned{wanted}, fragment);
  UpdateStatistic();
  return true;
}

std::set<Server const*> GarbageHeap::ServersOfFragment(uint64_t fragment) const {
  std::set<Server const*> servers;
  ForFragment(fragment, [&](size_t slot) { servers.insert(slots_[slot].server); });
  return servers;
}

void GarbageHeap::ForEach(std::function<void(uint64_t, Server const*)> const& fn) {
  // In order from a sorted copy of the keys, so fn may remove the entry it gets.
  std::vector<Key> keys;
  keys.reserve(size_);
  for (Entry const& entry : slots_) {
    if (entry.server != nullptr) keys.push_back(Key{entry.chunk, entry.server});
  }
  std::sort(keys.begin(), keys.end());
  for (Key const& key : keys) fn(key.chunk, key.server);
}

void GarbageHeap::ForgetServer(Server const* server) {
  VARDENT_LOG(*this, LoggingLib::Info, "Forget all chunks from server: %1%.", server->GetAddress());
  // Slots are blanked in place: RemoveAt could pull a later entry into the slot just checked, and
  // the scan would miss it.
  for (Entry& entry : slots_) {
    if (entry.server == server) {
      entry = Entry{0, nullptr, 0};
      --size_;
    }
  }
  // The gaps broke probe runs: place every entry again.
  Rehash(std::max(kMinCapacity, std::bit_ceil(2 * size_ + 2)));
  UpdateStatistic();
  VARDENT_LOG(*this, LoggingLib::Info, "Heap size: %1%.", size_);
}

void GarbageHeap::Clear() {
  slots_.assign(kMinCapacity, Entry{0, nullptr, 0});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(kMinCapacity));
  size_ = 0;
  statistic_->Set(0);
}

int64_t GarbageHeap::Collect(Batches& batches) {
  int64_t wait = 0;
  try {
    MutexLocker lock(&mutex_);
    // Set outside CollectDue and passed by reference, so the handler below can still return the
    // wait found before an Error.
    wait = delay_;
    if (size_ == 0) {
      VARDENT_LOG(*this, LoggingLib::Info, "Garbage heap empty.");
      return delay_;
    }
    return CollectDue(batches, wait);
  } catch (Error const& error) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Garbage collector error %1%.", error);
    return wait;
  }
}

int64_t GarbageHeap::CollectDue(Batches& batches, int64_t& wait) {
  const int64_t now = Now();
  // With a delay of 1 h at time 3 h the limit is 2 h: an entry timed 2 h is due, one timed 2 h 10
  // min lowers the wait to 10 min.
  const int64_t limit = SubtractSaturated(now, delay_);
  for (Entry& entry : slots_) {
    if (entry.server == nullptr) continue;
    if (entry.time > limit) {
      wait = std::min(wait, SubtractSaturated(entry.time, limit));
      continue;
    }
    batches[entry.server].push_back(entry.chunk);
    // Stamped only after the chunk is in the batch, so a failed append leaves it due. The new due
    // time is at least a full delay away, which the initial wait already covers.
    entry.time = AddSaturated(now, Jitter());
  }
  VARDENT_LOG(*this, LoggingLib::Info, "Heap size: %1%.", size_);
  return std::max(wait, kMinimumWait);
}

void FragmentChunks::PutAllIntoGarbage(uint64_t fragment, GarbageHeap& heap) const {
  // The decrement inside the condition lets the unsigned index reach 0 and stop, and makes an
  // empty holders run no pass.
  for (size_t index = holders.size(); index-- > 0;) {
    if (holders[index] != nullptr) {
      heap.Drop(MakeChunkId(fragment, static_cast<uint8_t>(index)), holders[index]);
    }
  }
}

void GarbageHeap::SetRemoveDelay(int64_t delay) {
  MutexLocker lock(&mutex_);
  delay_ = delay;
  // A delay of 1 h gives a jitter of 0 to 30 min. The lower bound of 0 keeps the range valid for a
  // negative delay.
  jitter_ = std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(delay / 2, 0));
}

}  // namespace Vardent
