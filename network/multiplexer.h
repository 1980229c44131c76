// The module that drives every socket: I/O units over epoll or pselect, per-descriptor operation
// queues.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/exception.h"
#include "common/module.h"
#include "network/multiplexer_unit.h"
#include "network/operation.h"

namespace Vardent::Network {

// Configuration, the section "NetworkOptions" (absent: one epoll unit and a
// 100 ms interrupt timeout):
//   "ThreadCount"      units and I/O threads, at least 1, required;
//   "InterruptTimeout" longest wait between deadline sweeps, a duration of at
//                      least 10 microseconds, required;
//   "UseSelect"        present: pselect units instead of epoll.
// Read once; a reload changes nothing.
//
// A descriptor is served by units[descriptor % unit count], so all operations
// of a socket meet in one queue. Add and Cancel may be called from any thread
// once configured; Start and Stop only by the module chain.
class Multiplexer : public Module<Multiplexer> {
 public:
  static constexpr char kSection[] = "NetworkOptions";

  Multiplexer() = default;
  // Releases every unit's queued operations uncompleted, then destroys the
  // units in order.
  ~Multiplexer() override;

  void LoadConfiguration(const Xml::Section& section) override;
  // On a unit that fails to start, the units already started are stopped
  // before the failure is thrown.
  void Start();
  // Every pending operation completes with 0x980009 "Canceled.".
  void Stop();

  // Attempts `operation` at once on this thread (error watches excepted); an
  // operation that is not finished then waits in its descriptor's unit.
  // Every outcome reaches its completion as a pool task.
  void Add(int descriptor, OperationPtr&& operation);
  // As Add, but when the attempt here finishes the operation with success,
  // returns true and drops it with its completion uncalled: the caller goes
  // on at once, on its own thread. One that waits may complete on its
  // unit's thread, acting as a pool worker (see MultiplexerUnit).
  bool AddHere(int descriptor, OperationPtr&& operation);
  // Finishes the descriptor's operations with `error` (non-zero); one being
  // run gets it only if that attempt does not finish it.
  void Cancel(int descriptor, const Error& error);

  MultiplexerUnit& UnitFor(int descriptor);
  size_t GetUnitCount() const { return units_.size(); }
  // How units start their threads; for tests of a failing start.
  void SetThreadFactory(MultiplexerUnit::ThreadFactory factory) {
    thread_factory_ = std::move(factory);
  }

 private:
  std::vector<std::unique_ptr<MultiplexerUnit>> units_;
  MultiplexerUnit::ThreadFactory thread_factory_;
};

}  // namespace Vardent::Network
