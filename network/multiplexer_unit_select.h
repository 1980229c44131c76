// The I/O unit over pselect, rebuilding its descriptor sets from the queue before every wait.
#pragma once

#include <sys/select.h>
#include <time.h>

#include <vector>

#include "common/clock.h"
#include "network/multiplexer_unit.h"

namespace Vardent::Network {

// Additions and cancellations that arrive during a wait are applied after
// it, once its events are matched. The wait keeps the thread's own signal
// mask (SIGPIPE and the signals the main thread takes stay blocked).
class MultiplexerUnitSelect : public MultiplexerUnit {
 public:
  // Descriptors the sets can hold: 0 to kSetSize - 1.
  static constexpr int kSetSize = FD_SETSIZE;

  MultiplexerUnitSelect() = default;

  // Whole seconds and the remaining nanoseconds.
  static timespec Timeout(Clock::duration timeout);

 protected:
  std::vector<IoEvent> WaitIO() override;
  // Nothing to register; an operation on a descriptor outside the sets
  // finishes at once with an error naming it.
  void ChangeInterest(int descriptor, Change change) override;
};

}  // namespace Vardent::Network
