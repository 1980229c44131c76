// The I/O unit over one-shot epoll registrations kept across a descriptor's waits.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "network/multiplexer_unit.h"

namespace Vardent::Network {

// A registration is one-shot: an event disarms it, and a descriptor that
// still waits is re-armed with one EPOLL_CTL_MOD. One that no longer waits
// stays registered, disarmed, so that its next wait needs no EPOLL_CTL_ADD;
// closing the descriptor removes it. Cancels and time-outs, which may leave
// it armed, delete it.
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
  void ChangeInterestAfterEvent(int descriptor, Change change) override;

 private:
  // Registers or re-arms `descriptor` for the non-zero `new_mask`.
  void Arm(int descriptor, uint8_t old_mask, uint8_t new_mask);
  static void PrintRefused(int descriptor, uint8_t old_mask, uint8_t new_mask, int error_number);

  int epoll_;
  // Descriptors believed registered, armed or not; a closed one may linger
  // (its EPOLL_CTL_MOD then fails and an EPOLL_CTL_ADD follows). Guarded by
  // the unit mutex, under which every change of interest runs.
  std::unordered_set<int> registered_;
};

}  // namespace Vardent::Network
