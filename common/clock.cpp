// Reading the clocks and breaking down calendar time.
#include "common/clock.h"

#include "common/assertion.h"

namespace Vardent {

namespace {
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kNanosecondsPerMicrosecond = 1'000;
}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec now;
  const int result = clock_gettime(CLOCK_MONOTONIC, &now);
  VARDENT_ASSERT(result == 0, "common/clock", 16, "now");
  // Seconds are widened to 64 bits before the multiplication, so a narrower time_t could not
  // overflow it.
  return time_point(
      duration(static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec));
}

uint64_t GetSystemTime() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Integer division drops the remainder: 1,999 nanoseconds give 1 microsecond.
  return static_cast<uint64_t>(since_epoch.count()) / kNanosecondsPerMicrosecond;
}

std::tm* BreakDownTime(bool local, const std::time_t* seconds, std::tm* result) {
  if (seconds == nullptr || result == nullptr) return nullptr;
  // The _r variants fill the caller's struct instead of a shared static one, and return null when
  // the year does not fit its field.
  return local ? localtime_r(seconds, result) : gmtime_r(seconds, result);
}

}  // namespace Vardent
