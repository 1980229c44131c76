// Named statistics that components publish without waiting, and counters of live objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "statistics/ticket.h"
#include "trace/formatter.h"
#include "trace/params.h"

namespace StatisticLib {

// A named statistic. Set, Add and Subtract may be called from any thread at
// any time while the statistics module exists, before its configuration and
// after its stop included; they never block and never fail.
//
// Whether the configured filters accept the name is asked once, at
// construction when the module is configured by then, otherwise at the
// first update after that, and is kept for the flow's life. A refused or
// not yet configured flow costs two flag tests per update; an accepted one
// costs a ticket and a queue entry on the heap.
class Flow {
 public:
  explicit Flow(std::string name);
  // The name is the format with its placeholders filled by the values
  // ("IncompleteFragments<%1%>" with a number, "State[%1%]" with an address).
  template <class First, class... Rest>
  Flow(std::string const& format, First&& first, Rest&&... rest)
      : Flow(Format(format, Vardent::Trace::MakeParams(std::forward<First>(first),
                                                       std::forward<Rest>(rest)...))) {}
  Flow(Flow const&) = delete;
  Flow& operator=(Flow const&) = delete;

  void Set(int64_t value) { Post<kSet>(value); }
  void Add(int64_t value) { Post<kAdd>(value); }
  void Subtract(int64_t value) { Post<kSubtract>(value); }

  // Takes the verdict when the module is configured; true once taken.
  bool Initialize();

  std::string const& GetName() const { return name_; }

 private:
  static std::string Format(std::string const& format, Vardent::Trace::Params const& values);
  // Hands the ticket to the module, which drops it when not running.
  static void Push(std::unique_ptr<Ticket>&& ticket);

  template <Type kKind>
  void Post(int64_t value) {
    if (!initialised_.load(std::memory_order_acquire) && !Initialize()) return;
    if (!enabled_.load(std::memory_order_relaxed)) return;
    Push(std::make_unique<TicketT<kKind>>(name_, value));
  }

  std::string const name_;
  // Set after enabled_ is stored, with release, so that a thread that sees
  // the flow initialised also sees its verdict. Threads that take the verdict
  // at once store the same values.
  std::atomic<bool> initialised_{false};
  std::atomic<bool> enabled_{false};
};

std::shared_ptr<Flow> MakeFlow(char const* name);

// Counts a live object in a flow: adds the amount when made, subtracts it
// when destroyed. An empty flow pointer counts nothing. Not copyable, so
// each addition has exactly one subtraction.
class Counted {
 public:
  Counted(std::shared_ptr<Flow> const& flow, uint64_t amount);
  ~Counted();
  Counted(Counted const&) = delete;
  Counted& operator=(Counted const&) = delete;

 private:
  std::shared_ptr<Flow> flow_;
  uint64_t amount_;
};

// A T whose existence is counted, such as a socket in "TCP_Inbound". The
// count is taken back before T's destructor runs.
template <class T>
class CountedT : public T, public Counted {
 public:
  template <class... Args>
  CountedT(std::shared_ptr<Flow> const& flow, uint64_t amount, Args&&... args)
      : T(std::forward<Args>(args)...), Counted(flow, amount) {}
};

}  // namespace StatisticLib
