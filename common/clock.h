// The monotonic clock, the wall clock in microseconds and calendar break-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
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

// Microseconds since the Unix epoch (truncated), the time of a transaction.
uint64_t GetSystemTime();

// Calendar fields of `*seconds` in local time or UTC, written to `*result`.
// Returns `result`, or null when the time cannot be broken down.
std::tm* BreakDownTime(bool local, const std::time_t* seconds, std::tm* result);

}  // namespace Vardent
