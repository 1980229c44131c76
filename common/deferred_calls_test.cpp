// Calls held back to the end of the outermost scope on their thread.
#include "common/deferred_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/thread.h"

namespace Vardent {
namespace {

// Each call appends its number, so the vector shows the running order. The end of `inner` runs
// nothing, because `outer` is still open. When `outer` ends, call 1 defers 3 while 2 is already
// waiting, so 3 lands behind it: 1, 2, 3.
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
    // Checked before the thread ends, so the call must have run inside Defer itself. The scope
    // open on the main thread plays no part.
    EXPECT_TRUE(ran);
  });
  other.join();
}

TEST(DeferredCallsTest, AThrowingCallDoesNotStopTheOthers) {
  bool ran = false;
  {
    DeferredCalls scope;
    // The throwing call comes first, so the second can run only if the scope carries on past the
    // exception and keeps it from leaving the block.
    DeferredCalls::Defer([] { throw std::runtime_error("deferred"); });
    DeferredCalls::Defer([&] { ran = true; });
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(DeferredCalls::Active());
}

// The scope takes a function instead of a pool, so each test passes its pool through this global,
// setting it before the scope opens.
AsyncExecutor* shared_pool = nullptr;
AsyncExecutor* SharedPool() { return shared_pool; }

TEST(DeferredCallsTest, ASharedScopeRunsEachCallOnceKeepingTheOrderOfEachRun) {
  // Two helpers: half of four workers.
  AsyncExecutor pool(4);
  pool.Start();
  shared_pool = &pool;
  std::mutex mutex;
  std::map<std::thread::id, std::vector<int>> runs;  // calls by the thread that ran them
  auto note = [&](int call) {
    std::lock_guard lock(mutex);
    runs[std::this_thread::get_id()].push_back(call);
  };
  {
    DeferredCalls scope(&SharedPool);
    for (int call = 0; call < 7; ++call) {
      // `call` is copied because the loop variable is gone by the time the scope runs this.
      DeferredCalls::Defer([&, call] {
        note(call);
        // Runs with its run, after it.
        if (call == 6) DeferredCalls::Defer([&] { note(7); });
      });
    }
  }
  EXPECT_FALSE(DeferredCalls::Active());
  {
    std::lock_guard lock(mutex);
    // Three runs of at least two calls: the first, the longest, here.
    EXPECT_EQ(runs[std::this_thread::get_id()], (std::vector<int>{0, 1, 2}));
  }
  pool.Stop();
  shared_pool = nullptr;
  std::vector<int> elsewhere;
  for (const auto& [thread, calls] : runs) {
    if (thread == std::this_thread::get_id()) continue;
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1], calls[i]);
    elsewhere.insert(elsewhere.end(), calls.begin(), calls.end());
  }
  // How the helpers share the rest isn't fixed. Sorting removes that, and equality then shows that
  // calls 3 to 7 each ran exactly once.
  std::sort(elsewhere.begin(), elsewhere.end());
  EXPECT_EQ(elsewhere, (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST(DeferredCallsTest, ASharedScopeKeepsTooFewCallsForAHelperHere) {
  AsyncExecutor pool(8);
  pool.Start();
  shared_pool = &pool;
  // Needs no mutex as long as the calls stay on this thread, which is what the test checks.
  std::vector<std::thread::id> threads;
  {
    DeferredCalls scope(&SharedPool);
    // Two runs of kMinRun calls need 2 * kMinRun; one fewer leaves nothing to hand to a helper.
    for (size_t call = 0; call < 2 * DeferredCalls::kMinRun - 1; ++call)
      DeferredCalls::Defer([&] { threads.push_back(std::this_thread::get_id()); });
  }
  pool.Stop();
  shared_pool = nullptr;
  EXPECT_EQ(threads, std::vector<std::thread::id>(2 * DeferredCalls::kMinRun - 1,
                                                  std::this_thread::get_id()));
}

}  // namespace
}  // namespace Vardent
