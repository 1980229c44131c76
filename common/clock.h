// The monotonic clock, the wall clock in microseconds and calendar break-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <ratio>

namespace Vardent {

// CLOCK_MONOTONIC as signed 64-bit nanoseconds since boot. The largest time
// point means "no deadline".
struct Clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// A source of monotonic time points; components that time things take one so
// that tests can set the time.
using ClockFunction = Clock::time_point (*)();

// Nanosecond counts added or subtracted, clamped to the signed 64-bit range
// instead of wrapping round: a far time point stays far.
inline int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
inline int64_t SubtractSaturated(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Microseconds since the Unix epoch (truncated), the time of a transaction.
uint64_t GetSystemTime();

// Calendar fields of `*seconds` in local time or UTC, written to `*result`.
// Returns `result`, or null when the time cannot be broken down.
std::tm* BreakDownTime(bool local, const std::time_t* seconds, std::tm* result);

}  // namespace Vardent
