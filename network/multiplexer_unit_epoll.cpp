// The epoll I/O unit.
#include "network/multiplexer_unit_epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/assertion.h"
#include "common/console.h"
#include "network/socket_error.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/multiplexer_unit_epoll";
constexpr uint32_t kErrorBits = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

}  // namespace

MultiplexerUnitEpoll::MultiplexerUnitEpoll() : epoll_(epoll_create(kSizeHint)) {
  if (epoll_ < 0) VARDENT_THROW_API_FAIL(0x980002, kFile, 26, "Initialize");
}

MultiplexerUnitEpoll::~MultiplexerUnitEpoll() { close(epoll_); }

uint32_t MultiplexerUnitEpoll::Registration(uint8_t mask) {
  uint32_t bits = EPOLLERR | EPOLLHUP;
  // EPOLLRDHUP is level-triggered: with only a write waiting, a peer that
  // shut its sending side would wake every wait for nothing.
  if (mask & (kWantRead | kWantError)) bits |= EPOLLRDHUP;
  if (mask & kWantRead) bits |= EPOLLIN;
  if (mask & kWantWrite) bits |= EPOLLOUT;
  return bits;
}

uint8_t MultiplexerUnitEpoll::Translate(uint32_t epoll_events) {
  if (epoll_events & kErrorBits) return kErrorEvents;
  uint8_t events = 0;
  if (epoll_events & EPOLLIN) events |= kWantRead;
  if (epoll_events & EPOLLOUT) events |= kWantWrite;
  return events;
}

int MultiplexerUnitEpoll::TimeoutMilliseconds(Clock::duration timeout) {
  const int64_t milliseconds = timeout.count() / kNanosecondsPerMillisecond;
  return static_cast<int>(std::clamp<int64_t>(milliseconds, 0, INT_MAX));
}

std::vector<IoEvent> MultiplexerUnitEpoll::WaitIO() {
  epoll_event ready[kMaxEvents];
  const int count =
      epoll_wait(epoll_, ready, kMaxEvents, TimeoutMilliseconds(GetInterruptTimeout()));
  std::vector<IoEvent> events;
  if (count < 0) {
    const int error_number = errno;
    if (error_number != EINTR) {
      PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("epoll_pwait() error: {%1%}.")),
                    MakePosixError(error_number));
    }
    return events;
  }
  events.reserve(count);
  for (int i = 0; i < count; ++i) {
    const uint8_t translated = Translate(ready[i].events);
    VARDENT_ASSERT(translated != 0, kFile, 71, "WaitIO");
    events.push_back({static_cast<int>(ready[i].data.u64), translated});
  }
  return events;
}

void MultiplexerUnitEpoll::ChangeInterest(int descriptor, Change change) {
  const uint8_t old_mask = OldMask(change);
  const uint8_t new_mask = NewMask(change);
  if (old_mask == new_mask) return;
  if (new_mask != 0) {
    Arm(descriptor, old_mask, new_mask);
    return;
  }
  // A cancel or time-out may leave the registration armed: it goes, or its
  // next readiness would report a descriptor nobody waits for.
  registered_.erase(descriptor);
  epoll_event event{};
  if (epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, &event) == 0) return;
  PrintRefused(descriptor, old_mask, new_mask, errno);
}

void MultiplexerUnitEpoll::ChangeInterestAfterEvent(int descriptor, Change change) {
  // The event disarmed the registration; without interest it stays so, kept
  // for the descriptor's next wait.
  if (NewMask(change) != 0) Arm(descriptor, OldMask(change), NewMask(change));
}

void MultiplexerUnitEpoll::Arm(int descriptor, uint8_t old_mask, uint8_t new_mask) {
  epoll_event event{};
  event.events = Registration(new_mask) | EPOLLONESHOT;
  event.data.u64 = static_cast<uint32_t>(descriptor);
  const bool known = registered_.contains(descriptor);
  int operation = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int result = epoll_ctl(epoll_, operation, descriptor, &event);
  if (result != 0 && errno == (known ? ENOENT : EEXIST)) {
    // A closed descriptor took its registration along and its number came
    // back, or a registration outlived the record of it.
    operation = known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    result = epoll_ctl(epoll_, operation, descriptor, &event);
  }
  if (result == 0) {
    registered_.insert(descriptor);
    return;
  }
  const int error_number = errno;
  PrintRefused(descriptor, old_mask, new_mask, error_number);
  // A refused modification leaves the old registration behind; it goes
  // before the operations' completions can let the descriptor be closed.
  if (operation == EPOLL_CTL_MOD) epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, &event);
  registered_.erase(descriptor);
  FailInterest(descriptor,
               VARDENT_ERROR(0x980002, kFile, 96, "ChangeInterest",
                             "System call failed with error: %1%.", MakePosixError(error_number)));
}

void MultiplexerUnitEpoll::PrintRefused(int descriptor, uint8_t old_mask, uint8_t new_mask,
                                        int error_number) {
  PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT(
                    "epoll_ctl(): Socket %1%, change from %x2% to %x3% failed with error {%4%}.")),
                Trace::MakeParams(descriptor, static_cast<unsigned>(old_mask),
                                  static_cast<unsigned>(new_mask), MakePosixError(error_number)));
}

}  // namespace Vardent::Network
