// The I/O unit over a level-triggered epoll registration kept in step with its queue.
#pragma once

#include <vector>

#include "common/clock.h"
#include "network/multiplexer_unit.h"

namespace Vardent::Network {

class MultiplexerUnitEpoll : public MultiplexerUnit {
 public:
  static constexpr int kSizeHint = 20000;
  static constexpr int kMaxEvents = 128;

  // Throws 0x980002 when the epoll instance cannot be made.
  MultiplexerUnitEpoll();
  ~MultiplexerUnitEpoll() override;

  // The epoll bits registered for a non-zero interest mask.
  static uint32_t Registration(uint8_t mask);
  // The IoEvent bits of reported epoll bits.
  static uint8_t Translate(uint32_t epoll_events);
  // Whole milliseconds, the remainder dropped, clamped to epoll_wait's int:
  // a large timeout must never turn into an endless wait.
  static int TimeoutMilliseconds(Clock::duration timeout);

 protected:
  std::vector<IoEvent> WaitIO() override;
  // A refused registration finishes the descriptor's operations with the
  // system error; otherwise one without deadline would wait for ever.
  void ChangeInterest(int descriptor, Change change) override;

 private:
  int epoll_;
};

}  // namespace Vardent::Network
