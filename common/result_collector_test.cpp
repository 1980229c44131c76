// Joining handler results into one completion, and posting completions.
#include "common/result_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/thread_pool.h"

namespace Vardent {
namespace {

constexpr uint32_t kOk = 0;

Error Result(uint32_t code) {
  if (code == kOk) return Success();
  return Error(code, 1, Trace::Text("common/result_collector_test"), Trace::Text("Result"),
               Trace::Text("failure"));
}

// The callback's calls, with the code each got and whether it ran on a pool
// worker.
struct Calls {
  ResultHandler Callback() {
    return [this](const Error& error) {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(error.GetCode());
      on_caller.push_back(std::this_thread::get_id() == caller);
    };
  }
  std::mutex mutex;
  std::vector<uint32_t> codes;
  std::vector<bool> on_caller;
  std::thread::id caller = std::this_thread::get_id();
};

class ResultCollectorTest : public ::testing::Test {
 protected:
  ResultCollectorTest() { pool_.Start(); }
  ~ResultCollectorTest() override { StopPool(); }

  // Runs everything posted so far.
  void StopPool() {
    if (!stopped_) pool_.Stop();
    stopped_ = true;
  }

  ThreadPool pool_;
  bool stopped_ = false;
};

struct Case {
  int64_t count;
  int64_t required;  // 0: MakeHandler
  std::vector<uint32_t> reports;
  uint32_t expected;
};

TEST_F(ResultCollectorTest, CallbackRunsOnceWithTheDecidingResult) {
  const Case cases[] = {
      {2, 0, {kOk, kOk}, kOk},     {2, 0, {11, kOk}, 11},      {2, 0, {kOk, 11}, 11},
      {3, 0, {kOk, 11, 12}, 11},   {3, 1, {11, kOk, 12}, kOk}, {3, 1, {11, 12, 13}, 13},
      {3, 2, {kOk, 11, kOk}, kOk}, {3, 2, {11, kOk, 12}, 12},  {3, 3, {kOk, 11, kOk}, 11},
  };
  // Posted, the callback runs on a pool worker; inline, on the thread of
  // the deciding report.
  for (const Delivery delivery : {Delivery::kPosted, Delivery::kInline}) {
    const bool inline_delivery = delivery == Delivery::kInline;
    std::vector<std::unique_ptr<Calls>> calls;
    for (const Case& c : cases) {
      calls.push_back(std::make_unique<Calls>());
      ResultHandlers handlers =
          c.required == 0
              ? MakeHandler(c.count, calls.back()->Callback(), delivery)
              : MakeRedundancyHandler(c.count, c.required, calls.back()->Callback(), delivery);
      ASSERT_EQ(handlers.size(), static_cast<size_t>(c.count));
      for (size_t i = 0; i < c.reports.size(); ++i) handlers[i](Result(c.reports[i]));
    }
    StopPool();
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(testing::Message() << i << (inline_delivery ? " inline" : " posted"));
      EXPECT_EQ(calls[i]->codes, std::vector<uint32_t>{cases[i].expected});
      EXPECT_EQ(calls[i]->on_caller, std::vector<bool>{inline_delivery});
    }
  }
}

// The redundancy outcome is decided by the report that reaches it, not by
// the last one.
TEST_F(ResultCollectorTest, RedundancySucceedsAtTheDecidingReport) {
  Calls calls;
  ResultHandlers handlers = MakeRedundancyHandler(3, 1, calls.Callback());
  handlers[0](Result(11));
  handlers[1](Result(kOk));
  StopPool();  // the third handler never reports
  EXPECT_EQ(calls.codes, std::vector<uint32_t>{kOk});
}

TEST_F(ResultCollectorTest, SingleHandlerIsTheCallbackItself) {
  for (const bool redundancy : {false, true}) {
    Calls calls;
    ResultHandlers handlers = redundancy ? MakeRedundancyHandler(1, 1, calls.Callback())
                                         : MakeHandler(1, calls.Callback());
    ASSERT_EQ(handlers.size(), 1u);
    handlers[0](Result(11));
    // Called at once, on this thread.
    EXPECT_EQ(calls.codes, std::vector<uint32_t>{11});
    EXPECT_EQ(calls.on_caller, std::vector<bool>{true});
  }
}

TEST_F(ResultCollectorTest, ConcurrentReportsCompleteOnce) {
  constexpr int kHandlers = 64;
  constexpr int kThreads = 8;
  Calls all_ok, one_fails, redundancy;
  ResultHandlers first = MakeHandler(kHandlers, all_ok.Callback());
  ResultHandlers second = MakeHandler(kHandlers, one_fails.Callback());
  ResultHandlers third = MakeRedundancyHandler(kHandlers, kHandlers / 2, redundancy.Callback());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kHandlers; i += kThreads) {
        first[i](Success());
        second[i](Result(i == 17 ? 11 : kOk));
        third[i](Result(i % 2 == 0 ? kOk : 12));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  StopPool();
  EXPECT_EQ(all_ok.codes, std::vector<uint32_t>{kOk});
  EXPECT_EQ(one_fails.codes, std::vector<uint32_t>{11});
  EXPECT_EQ(redundancy.codes, std::vector<uint32_t>{kOk});
}

TEST_F(ResultCollectorTest, PostCallbackRunsOnThePoolAndEmptiesTheHolder) {
  Calls calls;
  ResultHandler completion = calls.Callback();
  PostCallback(completion, Result(11));
  EXPECT_FALSE(completion);
  StopPool();
  EXPECT_EQ(calls.codes, std::vector<uint32_t>{11});
  EXPECT_EQ(calls.on_caller, std::vector<bool>{false});
}

// Once completed, the collector lets its callback go even while handlers
// still live.
TEST_F(ResultCollectorTest, CompletedCollectorHoldsNoCallback) {
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> alive = witness;
  ResultHandlers handlers = MakeHandler(2, [witness](const Error&) {});
  witness.reset();
  handlers[0](Result(11));
  StopPool();
  EXPECT_TRUE(alive.expired());
  handlers[1](Success());  // decides nothing and posts nothing
}

TEST_F(ResultCollectorTest, EmptyPostedCallbackIsReportedByThePool) {
  std::vector<std::string> lines;
  SetConsoleHandlers(nullptr, [&lines](Trace::Text&& message, Trace::Params&&) {
    lines.emplace_back(message.Get());
  });
  ResultHandler empty;
  PostCallback(empty, Success());
  StopPool();
  SetConsoleHandlers(nullptr, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"std::exception in thread pool: %1%."});
}

TEST(PopHandlerTest, TakesTheLastHandler) {
  int which = 0;
  ResultHandlers handlers = {[&](const Error&) { which = 1; }, [&](const Error&) { which = 2; }};
  ResultHandler last = PopHandler(handlers);
  ASSERT_EQ(handlers.size(), 1u);
  last(Success());
  EXPECT_EQ(which, 2);
  PopHandler(handlers);
  EXPECT_FALSE(PopHandler(handlers));
}

TEST(ResultCollectorDeathTest, RefusesCountsThatCannotComplete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MakeRedundancyHandler(2, 3, [](const Error&) {}), "MakeRedundancyHandler");
}

}  // namespace
}  // namespace Vardent
