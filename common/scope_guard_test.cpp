// Actions run when the last holder of a guard lets go.
#include "common/scope_guard.h"

#include <gtest/gtest.h>

#include <memory>

namespace Vardent {
namespace {

TEST(ScopeGuardTest, RunsOnceWhenLastHolderGoes) {
  int runs = 0;
  auto guard = std::make_shared<ScopeGuard>([&runs] { ++runs; });
  auto other = guard;
  guard.reset();
  EXPECT_EQ(runs, 0);
  other.reset();
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuardTest, EmptyActionIsAllowed) {
  { ScopeGuard guard{std::function<void()>()}; }
  SUCCEED();
}

}  // namespace
}  // namespace Vardent
