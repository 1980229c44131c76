// Deadlines of stream operations.
#include "network/async_stream.h"

#include <atomic>

namespace Vardent::Network {

namespace {

// Atomic: tests and the configuration may set it while streams exist.
std::atomic<Clock::rep> default_timeout{0};

}  // namespace

Clock::time_point AsyncStream::MakeDeadline(const Clock::time_point& deadline) {
  const Clock::time_point now = Clock::now();
  if (now < deadline) return deadline;
  return now + GetDefaultTimeout();
}

void AsyncStream::SetDefaultTimeout(Clock::duration timeout) {
  default_timeout.store(timeout.count(), std::memory_order_relaxed);
}

Clock::duration AsyncStream::GetDefaultTimeout() {
  return Clock::duration(default_timeout.load(std::memory_order_relaxed));
}

}  // namespace Vardent::Network
