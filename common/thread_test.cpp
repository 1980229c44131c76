// Executor ordering, continuations, delayed tasks and stopping.
#include "common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_util.h"

namespace Vardent {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;
using Task = ExecutionPool::Task;

// Names of tasks in the order they ran, from any thread.
class Trace : public testing::NameLog {
 public:
  Task Record(std::string name, Task then = nullptr) {
    return [this, name = std::move(name), then = std::move(then)] {
      Add(name);
      if (then) then();
    };
  }
};

using Names = std::vector<std::string>;

// With one worker and tasks queued before Start, the order is exact.
TEST(AsyncExecutorTest, FirstFollowUpRunsNextOnTheSameWorker) {
  AsyncExecutor pool;
  Trace trace;
  pool.Post(trace.Record("a", [&] {
    pool.Post(trace.Record("b"));  // continuation slot
    pool.Post(trace.Record("c"));  // slot full: shared queue, behind x and y
  }));
  pool.Post(trace.Record("x"));
  pool.Post(trace.Record("y"));
  pool.Start();
  pool.Stop();
  EXPECT_EQ(trace.Names(), (Names{"a", "b", "x", "y", "c"}));
}

// A task about to block lets its follow-up go: another worker runs it while
// the task waits, and it goes before what was queued already. Elsewhere the
// call does nothing.
TEST(AsyncExecutorTest, ReleasedFollowUpRunsOnAnotherWorkerWhileTheTaskBlocks) {
  AsyncExecutor::ReleaseFollowUp();
  AsyncExecutor pool(2);
  Trace trace;
  std::atomic<bool> follow_up_ran{false};
  std::atomic<bool> ran_meanwhile{false};
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  // Holds the other worker until the release: woken for "c", it could
  // otherwise take "c" before "b" reaches the front of the queue.
  pool.Post([&] { WaitFor([&] { return released.load(); }); });
  pool.Post(trace.Record("a", [&] {
    pool.Post(trace.Record("b", [&] { follow_up_ran = true; }));
    pool.Post(trace.Record("c"));
    AsyncExecutor::ReleaseFollowUp();
    released = true;
    ran_meanwhile = WaitFor([&] { return follow_up_ran.load(); });
    done = true;
  }));
  pool.Start();
  // Not before: a stopping pool's worker that finds the queue empty ends,
  // and one started late may find it so before the release.
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  pool.Stop();
  EXPECT_TRUE(ran_meanwhile.load());
  EXPECT_EQ(trace.Names(), (Names{"a", "b", "c"}));
}

// The hook of the releasing worker runs with the release; a thread that is
// no worker calls none.
std::atomic<int> hook_calls{0};
void CountHookCall() { ++hook_calls; }

TEST(AsyncExecutorTest, ReleaseCallsTheWorkersOwnHook) {
  hook_calls = 0;  // the test may be repeated in one process
  AsyncExecutor::SetReleaseHook(&CountHookCall);
  AsyncExecutor::ReleaseFollowUp();
  AsyncExecutor::SetReleaseHook(nullptr);
  EXPECT_EQ(hook_calls.load(), 0);
  AsyncExecutor pool(2);
  pool.Post([] {
    AsyncExecutor::SetReleaseHook(&CountHookCall);
    AsyncExecutor::ReleaseFollowUp();
    AsyncExecutor::SetReleaseHook(nullptr);
    AsyncExecutor::ReleaseFollowUp();
  });
  pool.Start();
  pool.Stop();
  EXPECT_EQ(hook_calls.load(), 1);
}

// A chain holds 20 tasks per worker; its next post queues behind x. The
// other workers are held busy so that one worker runs everything in order.
TEST(AsyncExecutorTest, ChainIsCappedAtTwentyTasksPerWorker) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const int cap = 20 * threads;
    AsyncExecutor pool(threads);
    Trace trace;
    std::atomic<bool> chain_done{false};
    for (int i = 1; i < threads; ++i) {
      pool.Post([&] { WaitFor([&] { return chain_done.load(); }); });
    }
    std::function<void(int)> step = [&](int index) {
      trace.Add("c" + std::to_string(index));
      if (index < cap + 3) {
        pool.Post([&step, index] { step(index + 1); });
      } else {
        chain_done = true;
      }
    };
    pool.Post([&] { step(1); });
    pool.Post(trace.Record("x"));
    pool.Start();
    pool.Stop();
    Names expected;
    for (int i = 1; i <= cap; ++i) expected.push_back("c" + std::to_string(i));
    expected.push_back("x");
    for (int i = cap + 1; i <= cap + 3; ++i) expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(trace.Names(), expected);
  }
}

TEST(AsyncExecutorTest, DueOrZeroDelayPostsAtOnce) {
  AsyncExecutor pool;
  Trace trace;
  pool.Post(trace.Record("a", [&] {
    pool.PostAfter(milliseconds(-5), trace.Record("b", [&] {
      pool.PostAt(Clock::now(), trace.Record("c", [&] {
        pool.PostAfter(Clock::duration::zero(), trace.Record("d"));
      }));
    }));
  }));
  pool.Post(trace.Record("x"));
  pool.Start();
  pool.Stop();
  EXPECT_EQ(trace.Names(), (Names{"a", "b", "c", "d", "x"}));
}

TEST(AsyncExecutorTest, BatchOfOneIsAPostAndLargerBatchesQueue) {
  AsyncExecutor pool;
  Trace trace;
  std::vector<Task> pair;
  pool.Post(trace.Record("a", [&] {
    std::vector<Task> one{trace.Record("b")};
    pool.Post(one);
    pair = {trace.Record("c"), trace.Record("d")};
    pool.Post(pair);
  }));
  pool.Post(trace.Record("x"));
  std::vector<Task> empty;
  pool.Post(empty);
  pool.Start();
  pool.Stop();
  EXPECT_EQ(trace.Names(), (Names{"a", "b", "x", "c", "d"}));
  // Several tasks are copied: the caller's vector keeps them.
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair[0] && pair[1]);
}

TEST(AsyncExecutorTest, DelayedTasksRunInDueOrder) {
  // The order shows only when every task is posted before the first is
  // due: a test thread preempted past that is tried again with more lead.
  for (milliseconds lead(50); lead <= milliseconds(6400); lead *= 2) {
    AsyncExecutor pool;
    Trace trace;
    pool.Start();
    const Clock::time_point start = Clock::now() + lead;
    pool.PostAfter(lead + milliseconds(30), trace.Record("30"));
    pool.PostAt(start + milliseconds(10), trace.Record("10"));
    pool.PostAt(start + milliseconds(20), trace.Record("20"));
    pool.PostAt(start + milliseconds(5), trace.Record("5"));
    const bool in_time = Clock::now() < start;
    ASSERT_TRUE(WaitFor([&] { return trace.Names().size() == 4; }));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    pool.Stop();
    if (!in_time) continue;
    EXPECT_EQ(trace.Names(), (Names{"5", "10", "20", "30"}));
    return;
  }
  ADD_FAILURE() << "never posted four tasks within 6.4 s";
}

// Counts runs and destructions of a task's payload; its destruction may
// post again, as periodic tasks do.
struct Payload {
  std::function<void()> on_destroy;
  ~Payload() {
    if (on_destroy) on_destroy();
  }
};

TEST(AsyncExecutorTest, StopRunsQueuedWorkAndDropsDelayedWork) {
  AsyncExecutor pool(2);
  std::atomic<int> ran{0};
  std::atomic<bool> delayed_ran{false};
  std::atomic<bool> reposted_ran{false};
  std::atomic<int> destroyed{0};

  // A delayed task whose destruction posts again, now and later: the first
  // must run, the second is dropped.
  auto payload = std::make_shared<Payload>();
  payload->on_destroy = [&] {
    ++destroyed;
    pool.Post([&] { reposted_ran = true; });
    pool.PostAfter(milliseconds(1), [&] { delayed_ran = true; });
  };
  pool.PostAfter(std::chrono::hours(1), [&delayed_ran, payload] { delayed_ran = true; });
  payload.reset();
  // The largest delay must not wrap round into the past.
  pool.PostAfter(Clock::duration::max(), [&] { delayed_ran = true; });

  std::atomic<bool> release{false};
  pool.Post([&] {
    while (!release) std::this_thread::yield();
    ++ran;
    pool.Post([&] { ++ran; });  // continuation during the stop
    pool.Post([&] { ++ran; });  // shared queue during the stop
  });
  for (int i = 0; i < 100; ++i) pool.Post([&] { ++ran; });
  pool.Start();
  std::thread stopper([&] { pool.Stop(); });
  std::this_thread::sleep_for(milliseconds(5));
  release = true;
  stopper.join();

  EXPECT_EQ(ran, 103);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(reposted_ran);
  EXPECT_FALSE(delayed_ran);

  // After the stop a delayed task is dropped at once.
  auto late = std::make_shared<Payload>();
  late->on_destroy = [&] { ++destroyed; };
  pool.PostAfter(milliseconds(1), [late] {});
  late.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(AsyncExecutorTest, TasksLeftAfterStopAreDestroyedUnrun) {
  std::atomic<int> destroyed{0};
  bool ran = false;
  {
    AsyncExecutor pool;
    pool.Start();
    pool.Stop();
    auto payload = std::make_shared<Payload>();
    // Its destruction posts into the pool that is being destroyed.
    payload->on_destroy = [&] {
      ++destroyed;
      pool.Post([&ran] { ran = true; });
    };
    pool.Post([payload, &ran] { ran = true; });
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(ran);
}

TEST(AsyncExecutorDeathTest, StopWithoutStartIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AsyncExecutor pool;
        pool.Stop();
      },
      "Assertion fail\\. File: 'common/thread'\\. Function: 'Stop'\\.");
}

TEST(AsyncExecutorTest, WorkerOfOnePoolDoesNotTakePostsForAnother) {
  AsyncExecutor first;
  AsyncExecutor second;
  Trace trace;
  first.Post(trace.Record("a", [&] { second.Post(trace.Record("b")); }));
  first.Post(trace.Record("x"));
  first.Start();
  first.Stop();
  EXPECT_EQ(trace.Names(), (Names{"a", "x"}));
  second.Start();
  second.Stop();
  EXPECT_EQ(trace.Names(), (Names{"a", "x", "b"}));
}

TEST(AsyncExecutorTest, ManyProducersNowAndLater) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  AsyncExecutor pool(4);
  pool.Start();
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        switch ((p + i) % 3) {
          case 0:
            pool.Post([&] { pool.Post([&] { ++ran; }); });
            break;
          case 1:
            pool.PostAfter(std::chrono::microseconds(i % 50), [&] { ++ran; });
            break;
          default: {
            std::vector<Task> batch{[&] { ++ran; }};
            pool.Post(batch);
          }
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(WaitFor([&] { return ran.load() == kProducers * kPerProducer; }));
  pool.Stop();
  EXPECT_EQ(ran, kProducers * kPerProducer);
}

}  // namespace
}  // namespace Vardent
