// The fragments that miss chunks, ranked by the redundancy they have left,
// and the restorations ordered for them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/spinlock.h"
#include "logging_lib/logging_class.h"
#include "statistics/gauge.h"

namespace Vardent {

class FragmentChunks;
class GarbageHeap;

// A member of the database. It keeps one mark per incomplete fragment,
// keyed by the identity of the database's fragment entry, which outlives
// its mark: the database calls Remove or Clear before an entry goes.
//
// A fragment with n of its N chunks held (N and Q count as at most 16) has
// the priority n - K + 1 when n >= K (1: no redundancy left) and n - K when
// it cannot be rebuilt (never scheduled), clamped into [-128, 15]. Priority
// 0 is set only by RestoreImmediately and is the most urgent. A mark of
// priority p >= 0 is ready once delay[p] has passed since its time: when
// it was made or when a restoration of it was last tried.
//
// Marks lie in blocks, found through an open-addressing table of their
// entries; one binary heap per priority 0..15 orders its marks by time, so
// the oldest mark of each priority, the first to be ready, is at the top.
// Process therefore looks at sixteen tops, and Update moves a mark between
// two heaps.
//
// Log context "ToleranceMonitor". Statistics: "IncompleteFragments<n>"
// (n = 0..15) count the marks by the chunks held when last updated;
// "RedundantDataLost", "PartialDataLost" and "TotalDataLost" sum the bytes
// at risk (below, with K 0 counted as 1). Each mark keeps what it added, so
// the flows always hold the totals over the marks that exist.
//
//   n < K:            TotalDataLost     S
//   K <= n < Q:       PartialDataLost   S * (Q - n) / K
//   n >= K, Q < N:    RedundantDataLost S * (N - max(n, Q)) / K
class ToleranceMonitor : public LoggingLib::LoggingClass {
 public:
  static constexpr size_t kPriorities = 16;
  static constexpr uint8_t kMaxChunks = 16;                // N and Q count as at most this
  static constexpr int64_t kDefaultDelay = 1'000'000'000;  // every entry until SetDelays
  static constexpr int64_t kMinimumWait = 1'000'000;       // Process never asks for less
  static constexpr int64_t kRetryAfterSuccess = 100'000'000;
  static constexpr int64_t kRetryAfterFailure = 1'000'000'000;
  static constexpr int64_t kShortestIdleWait = 100'000'000;

  // Reads the garbage holders of fragments from `garbage`, which outlives it.
  explicit ToleranceMonitor(GarbageHeap const& garbage);
  ~ToleranceMonitor();
  ToleranceMonitor(ToleranceMonitor const&) = delete;
  ToleranceMonitor& operator=(ToleranceMonitor const&) = delete;

  // Everything but SetDelays and GetDelays runs with the database mutex held.

  // After the holders, N, Q or K of the entry changed: a complete fragment
  // is no longer monitored; an incomplete one gets its priority and amounts
  // recomputed, a new mark the time now, a known one keeps its time.
  void Update(uint64_t fragment, FragmentChunks const& entry);
  void Remove(FragmentChunks const& entry);
  void Clear();
  // Makes room for this many marks at once (a snapshot's fragments, none of
  // them held yet after a start) rather than growing step by step.
  void Reserve(size_t marks);
  // Restores the most urgent ready fragment, if any; returns how long to
  // wait before the next call, at least kMinimumWait.
  int64_t Process();
  // A client asks for the fragment: restored at once when its last attempt
  // lies delay[0] back, else given priority 0.
  void RestoreImmediately(uint64_t fragment, FragmentChunks const& entry);

  // Entry 0 is delays[0] / 2, entry p is delays[p - 1], the last given
  // value repeating; an empty list changes nothing. Any thread.
  void SetDelays(std::vector<int64_t> const& delays);

  // While on, the flows are not posted with every mark: what they miss is
  // posted when it ends (the database's bulk changes at start).
  void SetBulk(bool on);
  std::array<int64_t, kPriorities> GetDelays();

  size_t Size() const { return count_; }
  // Test seams: the clock of mark times, and a mark's priority and time
  // (false when the entry is not monitored).
  void SetClock(ClockFunction clock) { clock_ = clock; }
  bool GetMark(FragmentChunks const& entry, int8_t& priority, int64_t& time) const;

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};

  // 40 bytes. The registration fields say what the mark added to the flows.
  struct Mark {
    FragmentChunks const* entry;
    uint64_t fragment;
    int64_t time;
    uint32_t heapSlot;      // position in its priority's heap; kNone below 0
    uint32_t physicalSize;  // S as registered
    int8_t priority;
    uint8_t present;  // n, N, Q and K as registered
    uint8_t wanted;
    uint8_t minimum;
    uint8_t k;
  };
  // A slot of the table: mark index + 1 (0 when empty) and hash bits that
  // spare most probes a look at the mark.
  struct Slot {
    uint32_t mark;
    uint32_t tag;
  };
  // Bytes at risk, in the order of data_loss_.
  enum DataLoss { kTotal, kPartial, kRedundant, kDataLossFlows };
  using Amounts = std::array<uint64_t, kDataLossFlows>;
  static constexpr unsigned kBlockBits = 12;  // marks per block: 4096
  static constexpr size_t kMinSlots = 16;     // a power of two

  static Amounts AmountsOf(Mark const& mark);
  int64_t Now() const { return clock_().time_since_epoch().count(); }

  Mark& MarkAt(uint32_t index) {
    return blocks_[index >> kBlockBits][index & ((1u << kBlockBits) - 1)];
  }
  Mark const& MarkAt(uint32_t index) const {
    return blocks_[index >> kBlockBits][index & ((1u << kBlockBits) - 1)];
  }

  // The table.
  uint64_t HashOf(FragmentChunks const* entry) const;
  size_t Next(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  // The slot holding the entry's mark, or kNone.
  size_t FindSlot(FragmentChunks const* entry) const;
  void InsertSlot(FragmentChunks const* entry, uint32_t mark);
  void RemoveSlot(size_t slot);
  void Rehash(size_t capacity);

  // The heaps.
  void HeapPush(uint32_t index);
  void HeapErase(Mark const& mark);
  // Restores the heap order around a mark whose time changed.
  void HeapFix(Mark const& mark);
  void SiftUp(std::vector<uint32_t>& heap, uint32_t position);
  void SiftDown(std::vector<uint32_t>& heap, uint32_t position);
  void Place(std::vector<uint32_t>& heap, uint32_t position, uint32_t index);

  void SetPriority(uint32_t index, int8_t priority);
  void Register(Mark const& mark, int sign);
  void EraseMark(size_t slot);
  bool Restore(Mark const& mark, bool urgent);

  GarbageHeap const& garbage_;
  // The marks, at indexes 0 .. count_ - 1; guarded by the database mutex
  // as everything here but the delays.
  std::vector<std::unique_ptr<Mark[]>> blocks_;
  uint32_t count_ = 0;
  std::vector<Slot> slots_ = std::vector<Slot>(kMinSlots, Slot{0, 0});
  unsigned shift_ = 60;                                   // 64 - log2(slot count)
  std::array<std::vector<uint32_t>, kPriorities> heaps_;  // mark indexes
  std::array<std::unique_ptr<StatisticLib::Gauge>, kPriorities> incomplete_;
  std::array<std::unique_ptr<StatisticLib::Gauge>, kDataLossFlows> data_loss_;
  // What the marks added to each flow, handed back by Clear.
  std::array<int64_t, kPriorities> incomplete_sums_{};
  std::array<int64_t, kDataLossFlows> data_loss_sums_{};
  // Held back from each flow while bulk_.
  bool bulk_ = false;
  std::array<int64_t, kPriorities> incomplete_held_{};
  std::array<int64_t, kDataLossFlows> data_loss_held_{};
  ClockFunction clock_ = &Clock::now;

  Spin spin_;
  std::array<int64_t, kPriorities> delays_;  // guarded by spin_
};

}  // namespace Vardent
