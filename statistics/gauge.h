// A statistic its owner keeps in place and the statistics thread reads at
// each pass, for values that change with every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "statistics/flow.h"

namespace StatisticLib {

// Set and Add only store: no ticket is made per update. Each pass of the
// statistics thread, before it takes the queued tickets, posts a set to the
// current value of every gauge updated since the last pass (PostUpdated).
// So the kept values and the dumps are those of a flow given the same
// updates; filters that count tickets (Average, Log) see one per pass and
// gauge instead of one per update. An update not yet read when the gauge is
// destroyed is posted then.
//
// Set and Add may be called from any thread at any time; updates of one
// gauge must not race with each other in order (the owner serialises them,
// as for a flow whose tickets must arrive in order).
class Gauge {
 public:
  // Named as a flow is (a name, or a format and its values).
  template <class... Name>
  explicit Gauge(Name&&... name) : flow_(std::forward<Name>(name)...) {
    Enlist();
  }
  ~Gauge();
  Gauge(Gauge const&) = delete;
  Gauge& operator=(Gauge const&) = delete;

  void Set(int64_t value) {
    value_.store(value, std::memory_order_relaxed);
    updated_.store(true, std::memory_order_release);
  }
  void Add(int64_t value) {
    value_.store(WrappingAdd(value_.load(std::memory_order_relaxed), value),
                 std::memory_order_relaxed);
    updated_.store(true, std::memory_order_release);
  }
  void Subtract(int64_t value) { Add(WrappingSubtract(0, value)); }

  // Posts the value of every gauge updated since it was last posted; the
  // statistics thread calls it at the start of each pass.
  static void PostUpdated();

 private:
  // Joins the list PostUpdated reads.
  void Enlist();
  // Posts the value when updated since the last post.
  void PostIfUpdated();

  Flow flow_;
  std::atomic<int64_t> value_{0};
  std::atomic<bool> updated_{false};
};

}  // namespace StatisticLib
