// The resume cache's order of keys and its forgetting of places.
#include "metadata_server/database/resume_cache.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "metadata_server/database/key_bytes.h"

namespace Vardent {

namespace TrieImplementation {

ResumeCache::ResumeCache() {
  for (uint64_t entry = 0; entry < kEntries; ++entry) {
    order[entry] = static_cast<uint8_t>(entry);
    rank[entry] = static_cast<uint8_t>(entry);
  }
}

bool ResumeCache::Before(uint64_t a, uint64_t b) const {
  // Heads that differ order their keys; equal ones leave the rest to say.
  if (head[a] != head[b]) return head[a] < head[b];
  const std::string_view one = KeyOf(a);
  const std::string_view other = KeyOf(b);
  const uint64_t limit = std::min(one.size(), other.size());
  const uint64_t shared = SharedBytes(one.data(), other.data(), limit);
  if (shared < limit) {
    return static_cast<uint8_t>(one[shared]) < static_cast<uint8_t>(other[shared]);
  }
  return one.size() < other.size();
}

void ResumeCache::Reorder(uint64_t entry) {
  uint64_t at = rank[entry];
  for (; at > 0 && Before(entry, order[at - 1]); --at) {
    order[at] = order[at - 1];
    rank[order[at]] = static_cast<uint8_t>(at);
  }
  for (; at + 1 < kEntries && Before(order[at + 1], entry); ++at) {
    order[at] = order[at + 1];
    rank[order[at]] = static_cast<uint8_t>(at);
  }
  order[at] = static_cast<uint8_t>(entry);
  rank[entry] = static_cast<uint8_t>(at);
}

bool ResumeCache::Forget(uint64_t entry, std::string_view shared, uint64_t shared_head,
                         uint64_t consumed) {
  // Keys whose heads differ part within the first 8 bytes.
  const bool apart = consumed >= sizeof shared_head && head[entry] != shared_head;
  if (apart || key_size[entry] < consumed ||
      SharedBytes(key[entry], shared.data(), consumed) < consumed) {
    return false;
  }
  Trim(entry, consumed);
  return true;
}

void ResumeCache::Trim(uint64_t entry, uint64_t consumed) {
  if (deepest[entry] <= consumed) return;
  uint64_t kept = size[entry];
  while (kept > 0 && places[entry][kept - 1].consumed >= consumed) --kept;
  size[entry] = kept;
  deepest[entry] = kept > 0 ? places[entry][kept - 1].consumed + 1 : 0;
  if (kept == 0) active &= ~(uint64_t{1} << entry);
}

void ResumeCache::ForgetPlaces(std::string_view changed, uint64_t consumed) {
  // No entry keeps a key that long.
  if (consumed > kMaxKey) return;
  // Another path at that depth: none of its slots is written. The keys
  // sharing the bytes above it lie next to the changed key in the order, when
  // this is the key of the last walk, as a join's key usually is.
  if (key_size[last] == changed.size() &&
      SharedBytes(key[last], changed.data(), changed.size()) == changed.size()) {
    const uint64_t at = rank[last];
    const uint64_t last_head = head[last];
    Trim(last, consumed);
    for (uint64_t before = at;
         before > 0 && Forget(order[before - 1], changed, last_head, consumed); --before) {
    }
    for (uint64_t after = at + 1;
         after < kEntries && Forget(order[after], changed, last_head, consumed); ++after) {
    }
    return;
  }
  const uint64_t changed_head = HeadOf(changed);
  for (uint64_t rest = active; rest != 0; rest &= rest - 1) {
    Forget(static_cast<uint64_t>(std::countr_zero(rest)), changed, changed_head, consumed);
  }
}

void ResumeCache::ForgetAll() {
  std::fill(std::begin(size), std::end(size), 0);
  std::fill(std::begin(deepest), std::end(deepest), 0);
  active = 0;
}

}  // namespace TrieImplementation

}  // namespace Vardent
