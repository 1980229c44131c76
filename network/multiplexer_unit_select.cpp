// The pselect I/O unit.
#include "network/multiplexer_unit_select.h"

#include <cerrno>
#include <map>

#include "common/console.h"
#include "network/socket_error.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/multiplexer_unit_select";
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// FD_SET and FD_ISSET index a fixed bit array, so a descriptor outside the range would touch
// memory beyond the set. Fill and Merge both test it before using those macros.
bool Fits(int descriptor) {
  return descriptor >= 0 && descriptor < MultiplexerUnitSelect::kSetSize;
}

void Fill(const std::vector<int>& descriptors, fd_set& set) {
  FD_ZERO(&set);
  for (const int descriptor : descriptors) {
    if (Fits(descriptor)) FD_SET(descriptor, &set);
  }
}

// The bits are ORed, so a descriptor found in several sets ends up as one event: readable and
// writable gives 1 | 2 = 3.
void Merge(const std::vector<int>& descriptors, const fd_set& set, uint8_t events,
           std::map<int, uint8_t>& ready) {
  for (const int descriptor : descriptors) {
    if (Fits(descriptor) && FD_ISSET(descriptor, &set)) ready[descriptor] |= events;
  }
}

}  // namespace

timespec MultiplexerUnitSelect::Timeout(Clock::duration timeout) {
  // A timeout that has already run out is negative, which pselect refuses with EINVAL; 0 makes it
  // a poll instead. A count of 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds.
  const int64_t nanoseconds = timeout.count() < 0 ? 0 : timeout.count();
  return timespec{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                  static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
}

std::vector<IoEvent> MultiplexerUnitSelect::WaitIO() {
  InterestLists lists;
  BeginWait(lists);
  fd_set read_set;
  fd_set write_set;
  fd_set error_set;
  Fill(lists.read, read_set);
  Fill(lists.write, write_set);
  Fill(lists.error, error_set);
  const timespec timeout = Timeout(GetInterruptTimeout());
  std::vector<IoEvent> events;
  if (pselect(kSetSize, &read_set, &write_set, &error_set, &timeout, nullptr) < 0) {
    // errno is saved before printing, which could overwrite it.
    const int error_number = errno;
    if (error_number != EINTR) {
      PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("select() error: {%1%}.")),
                    MakePosixError(error_number));
    }
    // After a failure the sets hold no results, so they must not reach Merge. An interrupting
    // signal takes this path too, without a message.
    return events;
  }
  std::map<int, uint8_t> ready;
  Merge(lists.read, read_set, kWantRead, ready);
  Merge(lists.write, write_set, kWantWrite, ready);
  Merge(lists.error, error_set, kErrorEvents, ready);
  events.reserve(ready.size());
  for (const auto& [descriptor, bits] : ready) events.push_back({descriptor, bits});
  return events;
}

void MultiplexerUnitSelect::ChangeInterest(int descriptor, Change change) {
  // A new mask of 0 means that nothing is left waiting, so there is no operation to fail.
  if (NewMask(change) == 0 || Fits(descriptor)) return;
  FailInterest(descriptor, VARDENT_ERROR(0x980002, kFile, 72, "ChangeInterest",
                                         "Socket %1% cannot be watched by select: descriptors "
                                         "end at %2%.",
                                         descriptor, kSetSize - 1));
}

}  // namespace Vardent::Network
