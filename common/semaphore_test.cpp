// Slots, waiting order and completions of the asynchronous semaphore.
#include "common/semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "common/wait_test_util.h"

namespace Vardent::Async {
namespace {

using Completion = Semaphore::Completion;
using std::chrono::milliseconds;
using testing::WaitFor;

// Exercises an asynchronous semaphore on a pool of four workers. Each test hands Acquire an
// operation, which receives a completion to call when its work ends, and a callback that takes the
// resulting Error. Both can run away from the test thread, so the tests record them by name or in
// atomics and poll with WaitFor before checking the outcome.
Error Failure(uint32_t code) {
  return Error(code, 1, Trace::Text("common/semaphore_test"), Trace::Text("Failure"),
               Trace::Text("failure"));
}

class SemaphoreTest : public ::testing::Test, public testing::NameLog {
 protected:
  SemaphoreTest() { pool_.Start(); }
  // A test's locals are gone before this runs, so a test whose tasks capture them by reference
  // must wait for those tasks before its body returns.
  ~SemaphoreTest() override { pool_.Stop(); }

  AsyncExecutor pool_{4};
};

TEST_F(SemaphoreTest, SecondOperationWaitsForTheFirstCompletion) {
  auto semaphore = std::make_shared<Semaphore>(pool_, 1);
  Completion first_done;  // written by the first operation, then read here
  std::atomic<bool> first_started{false};
  semaphore->Acquire(
      [&](Completion done) {
        Add("op1");
        first_done = std::move(done);
        // Stored after first_done is assigned, so a test thread that loads true also sees the
        // finished assignment.
        first_started = true;
      },
      [&](const Error& error) { Add("done1:" + std::to_string(error.GetCode())); });
  semaphore->Acquire(
      [&](Completion done) {
        Add("op2");
        done(Failure(7));
      },
      [&](const Error& error) { Add("done2:" + std::to_string(error.GetCode())); });
  ASSERT_TRUE(WaitFor([&] { return first_started.load(); }));
  // Gives a wrongly admitted op2 time to show up; without the pause the next check could pass
  // merely because op2 had not run yet.
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(Names(), std::vector<std::string>{"op1"});

  first_done(Success());
  ASSERT_TRUE(WaitFor([&] { return Names().size() == 4; }));
  // The first callback must come before op2 starts, and each callback gets the code its own
  // operation passed: 0 from Success, 7 from Failure(7).
  EXPECT_EQ(Names(), (std::vector<std::string>{"op1", "done1:0", "op2", "done2:7"}));
}

TEST_F(SemaphoreTest, NeverMoreHoldersThanSlots) {
  constexpr uint64_t kSlots = 3;
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 200;
  auto semaphore = std::make_shared<Semaphore>(pool_, kSlots);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> completed{0};
  auto operation = [&](int i) {
    return [&, i](Completion done) {
      const int now = ++holders;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends once this thread has stored now or
      // another has stored at least as much. With now 3 and seen 2, a rival's 3 makes the exchange
      // fail, seen becomes 3 and nothing is written.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Half complete on this stack, half later from another task.
      if (i % 2 == 0) {
        // Dropped before done, which may admit the next operation at once; the other order could
        // count both and push most above the slot count.
        --holders;
        done(Success());
      } else {
        pool_.Post([&holders, done] {
          --holders;
          done(Success());
        });
      }
    };
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        semaphore->Acquire(operation(i), [&](const Error&) { ++completed; });
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(WaitFor([&] { return completed.load() == kProducers * kPerProducer; }));
  EXPECT_LE(most.load(), static_cast<int>(kSlots));
  EXPECT_GE(most.load(), 1);
}

// A failing completion and a throwing operation both give their slot back;
// the throwing operation's completion gets its Error.
TEST_F(SemaphoreTest, FailuresDoNotKeepTheSlot) {
  auto semaphore = std::make_shared<Semaphore>(pool_, 1);
  semaphore->Acquire([](Completion done) { done(Success()); },
                     [&](const Error&) {
                       Add("throwing completion");
                       // Thrown after its name is recorded; if this kept the only slot, the two
                       // later operations would never start and the wait below would fail.
                       throw Failure(3);
                     });
  // This operation never calls its completion, so its callback can only learn of code 5 from the
  // exception.
  semaphore->Acquire([](Completion) { throw Failure(5); },
                     [&](const Error& error) { Add("done:" + std::to_string(error.GetCode())); });
  semaphore->Acquire([](Completion done) { done(Success()); }, [&](const Error&) { Add("last"); });
  ASSERT_TRUE(WaitFor([&] { return Names().size() == 3; }));
  EXPECT_EQ(Names(), (std::vector<std::string>{"throwing completion", "done:5", "last"}));
}

// Calling the completion again, through any copy, neither repeats the
// caller's completion nor frees the slot twice.
TEST_F(SemaphoreTest, SecondCallOfACompletionFreesNothing) {
  auto semaphore = std::make_shared<Semaphore>(pool_, 1);
  std::atomic<int> completions{0};
  semaphore->Acquire(
      [](Completion done) {
        // Copied before the first call, so the second call shows whether copies share the fact
        // that the completion was used.
        Completion copy = done;
        done(Success());
        copy(Success());
      },
      [&](const Error&) { ++completions; });
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    semaphore->Acquire(
        [&](Completion done) {
          most = std::max(most.load(), ++holders);
          // Holds the slot long enough for the two operations to overlap if a second one had been
          // freed; most would then reach 2.
          std::this_thread::sleep_for(milliseconds(5));
          --holders;
          done(Success());
        },
        [&](const Error&) { ++finished; });
  }
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 2; }));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(most, 1);
}

TEST_F(SemaphoreTest, QueuedWaitersAreDroppedWithTheSemaphore) {
  // With no slots the operation can never start and stays queued.
  auto semaphore = std::make_shared<Semaphore>(pool_, 0);
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> alive = witness;
  bool called = false;
  semaphore->Acquire([witness, &called](Completion) { called = true; },
                     [&called](const Error&) { called = true; });
  // Leaves the queued operation's capture as the sole owner, so alive expires exactly when that
  // operation is destroyed.
  witness.reset();
  EXPECT_FALSE(alive.expired());
  semaphore.reset();
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace Vardent::Async
