// Calls held back to the end of the outermost scope on their thread.
#include "common/deferred_calls.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace Vardent {
namespace {

TEST(DeferredCallsTest, OutermostScopeRunsTheCallsInOrderAndCallsDeferredByThem) {
  std::vector<int> order;
  {
    DeferredCalls outer;
    DeferredCalls::Defer([&] {
      order.push_back(1);
      DeferredCalls::Defer([&] { order.push_back(3); });
    });
    {
      DeferredCalls inner;
      EXPECT_TRUE(DeferredCalls::Active());
      DeferredCalls::Defer([&] { order.push_back(2); });
    }
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(DeferredCalls::Active());
}

TEST(DeferredCallsTest, WithoutAScopeOnThisThreadACallRunsAtOnce) {
  DeferredCalls scope;
  bool ran = false;
  std::thread other([&] {
    EXPECT_FALSE(DeferredCalls::Active());
    DeferredCalls::Defer([&] { ran = true; });
    EXPECT_TRUE(ran);
  });
  other.join();
}

TEST(DeferredCallsTest, AThrowingCallDoesNotStopTheOthers) {
  bool ran = false;
  {
    DeferredCalls scope;
    DeferredCalls::Defer([] { throw std::runtime_error("deferred"); });
    DeferredCalls::Defer([&] { ran = true; });
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(DeferredCalls::Active());
}

}  // namespace
}  // namespace Vardent
