// Monotonic and wall clocks, calendar break-down.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace Vardent {
namespace {

TEST(ClockTest, NowIsMonotonicNanoseconds) {
  // Both read CLOCK_MONOTONIC.
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  const auto now = Clock::now().time_since_epoch();
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  // The reading must lie between two taken around it. Equality is allowed because consecutive
  // readings can return the same nanosecond.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_LE(now, Clock::now().time_since_epoch());
}

TEST(ClockTest, SystemTimeIsMicrosecondsSinceEpoch) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Truncated to microseconds just as GetSystemTime does. Left in nanoseconds, a start of 1,500
  // would seem later than a result of 1 microsecond taken after it.
  const auto before =
      duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch());
  const uint64_t now = GetSystemTime();
  const auto after =
      duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(static_cast<uint64_t>(before.count()), now);
  EXPECT_LE(now, static_cast<uint64_t>(after.count()));
}

// Sets TZ for one test and restores it.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Tells an unset TZ from one set to an empty string, so that the destructor can restore
    // either.
    had_ = old != nullptr;
    // Copied before setenv runs, because changing the variable may invalidate the pointer from
    // getenv.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new zone at once; localtime_r is not required to look at TZ
    // again by itself.
    tzset();
  }
  ~FixedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(BreakDownTimeTest, LocalAndUtc) {
  FixedZone zone("XYZ-3");                    // three hours east of UTC
  const std::time_t seconds = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  std::tm utc{};
  // Asserted rather than expected, since the fields below mean nothing if the conversion failed.
  ASSERT_EQ(BreakDownTime(false, &seconds, &utc), &utc);
  EXPECT_EQ(utc.tm_year + 1900, 2023);
  EXPECT_EQ(utc.tm_mon + 1, 11);
  EXPECT_EQ(utc.tm_mday, 14);
  EXPECT_EQ(utc.tm_hour, 22);
  EXPECT_EQ(utc.tm_min, 13);
  EXPECT_EQ(utc.tm_sec, 20);

  std::tm local{};
  ASSERT_EQ(BreakDownTime(true, &seconds, &local), &local);
  // Three hours after 22:13 is 01:13 on the next day, so the day has to carry as well as the hour.
  // POSIX zone strings count westward, which is why the zone east of UTC has a minus sign.
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_min, 13);
}

TEST(BreakDownTimeTest, FailuresGiveNull) {
  // With a 64-bit time_t this lies hundreds of billions of years ahead, too far for the int that
  // holds the year.
  const std::time_t too_late = std::numeric_limits<std::time_t>::max();
  std::tm fields{};
  EXPECT_EQ(BreakDownTime(false, &too_late, &fields), nullptr);
  EXPECT_EQ(BreakDownTime(true, &too_late, &fields), nullptr);
  EXPECT_EQ(BreakDownTime(false, nullptr, &fields), nullptr);
  EXPECT_EQ(BreakDownTime(false, &too_late, nullptr), nullptr);
}

TEST(ClockTest, SaturatedArithmeticStopsAtTheBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, sum, difference;
  };
  // Opposite bounds add up to -1 without overflow, but their difference overflows and is clamped
  // according to the sign of b: kMax - kMin gives kMax, kMin - kMax gives kMin. In the last case,
  // -2 - kMax is just one below kMin, the smallest possible overshoot.
  for (const Case& c :
       {Case{5, 3, 8, 2}, Case{kMax, 1, kMax, kMax - 1}, Case{kMin, -1, kMin, kMin + 1},
        Case{kMax, kMin, -1, kMax}, Case{kMin, kMax, -1, kMin}, Case{-2, kMax, kMax - 2, kMin}}) {
    EXPECT_EQ(AddSaturated(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SubtractSaturated(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

}  // namespace
}  // namespace Vardent
