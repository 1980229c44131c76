// The fatal assertion's report and abort.
#include "common/assertion.h"

#include <gtest/gtest.h>

#include <csignal>

namespace Vardent {
namespace {

TEST(AssertionDeathTest, ReportsSiteOnStderrAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VARDENT_ASSERT(true, "x", 7, "f");
  // Killed by abort, not by an exit that a caller could mistake for a status.
  EXPECT_EXIT(VARDENT_ASSERT(1 + 1 == 3, "x", 7, "f"), testing::KilledBySignal(SIGABRT),
              "\nAssertion fail\\. File: 'x'\\. Function: 'f'\\. Line: 7\\.\n");
}

}  // namespace
}  // namespace Vardent
