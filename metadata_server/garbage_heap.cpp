// The garbage heap: dropping, taking back and collecting due chunks.
#include "metadata_server/garbage_heap.h"

#include <algorithm>
#include <iterator>

#include "logging_lib/log_context.h"
#include "metadata_server/fragment_chunks.h"
#include "metadata_server/fragment_ids.h"
#include "metadata_server/server.h"

namespace Vardent {

// Keeps dropped chunk copies in an ordered map from chunk and server to a time, so the copies of
// one fragment lie next to each other and can be taken back together. Drop stamps a copy; Collect
// hands copies past the delay to CollectDue, which batches them per server and stamps them again.
// A copy therefore stays in the heap until Erase, a take, ForgetServer or Clear removes it. The
// delay and the jitter are used under mutex_.
GarbageHeap::GarbageHeap() : statistic_(StatisticLib::MakeFlow("GarbageHeap")) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("GarbageCollector"))));
}

void GarbageHeap::Drop(uint64_t chunk, Server const* server) {
  VARDENT_LOG(*this, LoggingLib::Debug, "Drop chunk 0x%x1% in garbage heap. Server: %2%.", chunk,
              server->GetAddress());
  int64_t jitter = 0;
  {
    MutexLocker lock(&mutex_);
    jitter = Jitter();
  }
  // An entry already present is left as it is, so dropping the same copy twice does not postpone
  // its collection.
  entries_.emplace(Key{chunk, server}, AddSaturated(Now(), jitter));
  UpdateStatistic();
}

void GarbageHeap::Erase(uint64_t chunk, Server const* server) {
  entries_.erase(Key{chunk, server});
  UpdateStatistic();
}

bool GarbageHeap::Contains(uint64_t chunk, Server const* server) const {
  return entries_.count(Key{chunk, server}) != 0;
}

Server const* GarbageHeap::TakeChunk(uint64_t chunk) {
  // The null server stands for the lowest key of this chunk, so the search lands on its first
  // copy. Copies on other servers stay in the heap.
  const auto found = entries_.lower_bound(Key{chunk, nullptr});
  if (found == entries_.end() || found->first.chunk != chunk) return nullptr;
  Server const* const server = found->first.server;
  entries_.erase(found);
  VARDENT_LOG(*this, LoggingLib::Debug, "Restore useful chunk %1% from garbage heap. Server: %2%.",
              chunk, server->GetAddress());
  UpdateStatistic();
  return server;
}

GarbageHeap::Entries::const_iterator GarbageHeap::FirstOfFragment(uint64_t fragment) const {
  const auto first = entries_.lower_bound(Key{MakeChunkId(fragment, 0), nullptr});
  if (first == entries_.end() || GetChunkFragmentId(first->first.chunk) != fragment)
    return entries_.end();
  return first;
}

bool GarbageHeap::TakeForFragment(uint64_t fragment, uint8_t wanted, Holders& out) {
  auto entry = FirstOfFragment(fragment);
  if (entry == entries_.end() || wanted == 0) return false;
  unsigned next = 0;
  unsigned remaining = wanted;
  while (entry != entries_.end() && GetChunkFragmentId(entry->first.chunk) == fragment &&
         next < kChunksPerFragment && remaining > 0) {
    const unsigned index = GetChunkIndex(entry->first.chunk);
    // Relies on the key order, lowest index first. With 2 wanted and copies 0 on A, 0 on B and 3
    // on C, it takes 0 from A, skips B because next is 1, then takes 3 from C.
    if (index < next) {  // another server's copy of an index already taken
      ++entry;
      continue;
    }
    out[index] = entry->first.server;
    entry = entries_.erase(entry);
    next = index + 1;
    --remaining;
  }
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Restored %1% from %2% wanted chunks for fragment 0x%x3% from garbage heap. ",
              wanted - remaining, unsigned{wanted}, fragment);
  UpdateStatistic();
  // True even when fewer than `wanted` were found; the caller has to look at `out`.
  return true;
}

std::set<Server const*> GarbageHeap::ServersOfFragment(uint64_t fragment) const {
  std::set<Server const*> servers;
  for (auto entry = FirstOfFragment(fragment);
       entry != entries_.end() && GetChunkFragmentId(entry->first.chunk) == fragment; ++entry) {
    servers.insert(entry->first.server);
  }
  return servers;
}

void GarbageHeap::ForEach(std::function<void(uint64_t, Server const*)> const& fn) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Fetched before the call so that `fn` may erase the entry it is given. It must not erase the
    // one after it.
    const auto next = std::next(entry);
    fn(entry->first.chunk, entry->first.server);
    entry = next;
  }
}

void GarbageHeap::ForgetServer(Server const* server) {
  VARDENT_LOG(*this, LoggingLib::Info, "Forget all chunks from server: %1%.", server->GetAddress());
  std::erase_if(entries_, [server](auto const& entry) { return entry.first.server == server; });
  UpdateStatistic();
  VARDENT_LOG(*this, LoggingLib::Info, "Heap size: %1%.", entries_.size());
}

void GarbageHeap::Clear() {
  entries_.clear();
  statistic_->Set(0);
}

int64_t GarbageHeap::Collect(Batches& batches) {
  int64_t wait = 0;
  try {
    MutexLocker lock(&mutex_);
    wait = delay_;
    if (entries_.empty()) {
      VARDENT_LOG(*this, LoggingLib::Info, "Garbage heap empty.");
      return delay_;
    }
    return CollectDue(batches, wait);
  } catch (Error const& error) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Garbage collector error %1%.", error);
    // `wait` is passed by reference, so a pass that fails midway still returns the shortest wait
    // found so far.
    return wait;
  }
}

int64_t GarbageHeap::CollectDue(Batches& batches, int64_t& wait) {
  const int64_t now = Now();
  // With now 1000 and a delay of 300 the limit is 700: a copy stamped 650 is due, one stamped 760
  // shortens the wait to 60.
  const int64_t limit = SubtractSaturated(now, delay_);
  for (auto& [key, time] : entries_) {
    if (time > limit) {
      wait = std::min(wait, SubtractSaturated(time, limit));
      continue;
    }
    batches[key.server].push_back(key.chunk);
    // Restamped rather than erased, so a copy nobody erases is batched again after another delay.
    time = AddSaturated(now, Jitter());
  }
  VARDENT_LOG(*this, LoggingLib::Info, "Heap size: %1%.", entries_.size());
  return std::max(wait, kMinimumWait);
}

void FragmentChunks::PutAllIntoGarbage(uint64_t fragment, GarbageHeap& heap) const {
  for (size_t index = holders.size(); index-- > 0;) {
    if (holders[index] != nullptr) {
      heap.Drop(MakeChunkId(fragment, static_cast<uint8_t>(index)), holders[index]);
    }
  }
}

void GarbageHeap::SetRemoveDelay(int64_t delay) {
  MutexLocker lock(&mutex_);
  delay_ = delay;
  // A negative delay would put the upper bound below 0, which the distribution does not allow. A
  // delay of 600 draws from 0 to 300.
  jitter_ = std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(delay / 2, 0));
}

}  // namespace Vardent
