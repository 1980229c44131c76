// The dispatcher's refusals, the request pipeline, PostCompletion and RunHandler.
#include "connection_manager/dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_util.h"
#include "network/operation_test_util.h"
#include "trace/formatter.h"

namespace Vardent {
namespace {

using Network::testing::RunningPool;
using Network::testing::TestError;

// Runs the dispatcher's parts against a pool and checks the code of each completion, how often it
// was called and on which thread. Completions collects the calls under a mutex, and tests read
// them through Wait, which returns a copy once enough have arrived. The thread id tells a posted
// completion from one run inside the call under test. Pipeline and RunHandler cases are tables of
// rows, each row with its own Completions so that its calls are counted apart.
class Ping : public BasicRequestT<1> {};

// Completions that record the code each got and the thread it ran on.
class Completions {
 public:
  // The returned function keeps a bare pointer to this object, which must therefore outlive every
  // pool task that may still call it.
  RequestCompletion Make(int id) {
    return [this, id](const Error& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({id, error.GetCode(), std::this_thread::get_id()});
    };
  }
  struct Call {
    int id;
    uint32_t code;
    std::thread::id thread;
  };
  // Waits until `count` calls were made (or the wait bound passed).
  std::vector<Call> Wait(size_t count) {
    // The lock is taken anew for each check, so completions can record their calls in between.
    testing::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return calls_.size() >= count;
    });
    // The wait ends as soon as count is reached, so a second call would often go unseen without
    // this pause; for count 0 it is the main time given to an unexpected call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a late extra call
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Shutdown is the one pure virtual of the base, so both ExecuteRequest overloads stay the refusing
// ones.
class Refusing : public Dispatcher {
 public:
  void Shutdown(const Error&) override {}
};

class DispatcherTest : public ::testing::Test {
 protected:
  RunningPool pool_{2};
  Completions completions_;
};

TEST_F(DispatcherTest, BaseRefusesBothKindsThroughThePool) {
  auto dispatcher = std::make_shared<Refusing>();
  dispatcher->ExecuteRequest(std::make_shared<Ping>(), completions_.Make(1));
  // The typed null picks the LongRequest overload, and null will do because the refusal never
  // touches the request.
  dispatcher->ExecuteRequest(std::shared_ptr<LongRequest>(), completions_.Make(2));
  const auto calls = completions_.Wait(2);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.code, 0x98001Fu);
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
}

// Each row drives one pipeline and states what was popped, whether it is
// busy, and how the completions ended.
TEST_F(DispatcherTest, PipelineOperations) {
  struct Row {
    const char* name;
    std::function<void(RequestPipeline&, std::vector<int>&, Completions&)> steps;
    std::vector<int> popped;
    bool busy;
    size_t completed;
    uint32_t code;
  };
  auto push = [](RequestPipeline& p, Completions& c, int id) {
    p.Push(std::make_shared<Ping>(), c.Make(id));
  };
  // Records the id the row passes in and drops the completion uncalled, which is why rows that
  // only pop expect 0 completed.
  auto pop_into = [](std::vector<int>& popped, int id) {
    return [&popped, id](std::shared_ptr<BasicRequest>&&, RequestCompletion&&) {
      popped.push_back(id);
    };
  };
  const std::vector<Row> rows = {
      {"idle pop takes the oldest",
       [&](RequestPipeline& p, std::vector<int>& out, Completions& c) {
         push(p, c, 1);
         push(p, c, 2);
         p.PopIfIdle(pop_into(out, 1));
       },
       {1},
       true,
       0,
       0},
      {"busy pipeline is left alone",
       [&](RequestPipeline& p, std::vector<int>& out, Completions& c) {
         push(p, c, 1);
         push(p, c, 2);
         p.PopIfIdle(pop_into(out, 1));
         // The first pop left the pipeline busy, so the second entry must stay queued until
         // PopNext or ClearBusy.
         EXPECT_FALSE(p.PopIfIdle(pop_into(out, 2)));
         EXPECT_FALSE(p.IsEmpty());
       },
       {1},
       true,
       0,
       0},
      {"idle empty pipeline stays idle",
       [&](RequestPipeline& p, std::vector<int>& out, Completions&) {
         EXPECT_FALSE(p.PopIfIdle(pop_into(out, 1)));
       },
       {},
       false,
       0,
       0},
      {"next after a write, then idle when empty",
       [&](RequestPipeline& p, std::vector<int>& out, Completions& c) {
         push(p, c, 1);
         push(p, c, 2);
         p.PopIfIdle(pop_into(out, 1));
         EXPECT_TRUE(p.PopNext(pop_into(out, 2)));
         // Both entries are gone by now, so this pop finds nothing and clears the busy flag.
         EXPECT_FALSE(p.PopNext(pop_into(out, 3)));
       },
       {1, 2},
       false,
       0,
       0},
      {"cleared busy pops again",
       [&](RequestPipeline& p, std::vector<int>& out, Completions& c) {
         push(p, c, 1);
         push(p, c, 2);
         p.PopIfIdle(pop_into(out, 1));
         // Without this the second PopIfIdle would return false and popped would stay {1}.
         p.ClearBusy();
         p.PopIfIdle(pop_into(out, 2));
       },
       {1, 2},
       true,
       0,
       0},
      {"shutdown fails the queued once each",
       [&](RequestPipeline& p, std::vector<int>&, Completions& c) {
         push(p, c, 1);
         push(p, c, 2);
         push(p, c, 3);
         // The three posted calls may finish in any order, so the loop below compares codes and
         // not ids.
         p.Shutdown(TestError(0x980191));
         EXPECT_TRUE(p.IsEmpty());
       },
       {},
       false,
       3,
       0x980191},
      {"push after shutdown fails at once",
       [&](RequestPipeline& p, std::vector<int>&, Completions& c) {
         p.Shutdown(TestError(0x980191));
         push(p, c, 1);
         EXPECT_TRUE(p.IsEmpty());
       },
       {},
       false,
       1,
       0x980191},
  };
  for (const Row& row : rows) {
    RequestPipeline pipeline;
    std::vector<int> popped;
    Completions completions;
    row.steps(pipeline, popped, completions);
    EXPECT_EQ(popped, row.popped) << row.name;
    EXPECT_EQ(pipeline.IsBusy(), row.busy) << row.name;
    const auto calls = completions.Wait(row.completed);
    EXPECT_EQ(calls.size(), row.completed) << row.name;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].code, row.code) << row.name;
      // A call on this thread would mean that Push or Shutdown ran the completion itself, under
      // the lock its owner holds.
      EXPECT_NE(calls[i].thread, std::this_thread::get_id()) << row.name;
    }
  }
}

TEST_F(DispatcherTest, PostCompletionPostsAndIgnoresAnEmptyOne) {
  // Were this one posted too, calling it would throw std::bad_function_call in a pool thread.
  PostCompletion(nullptr, TestError());
  PostCompletion(completions_.Make(1), TestError(0x980777));
  const auto calls = completions_.Wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x980777u);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// Each row: a handler, the code the completion gets, and whether it runs on
// the calling thread. The completion runs exactly once in every row.
TEST_F(DispatcherTest, RunHandler) {
  struct Row {
    const char* name;
    RequestHandler handler;
    uint32_t code;
    // False just for the handler that posts its completion; RunHandler itself stays on the calling
    // thread.
    bool on_caller;
  };
  const std::vector<Row> rows = {
      {"no handler", nullptr, 0, true},
      {"completes", [](RequestCompletion c) { c(TestError(0x980028)); }, 0x980028, true},
      {"completes later", [](RequestCompletion c) { PostCompletion(c, Success()); }, 0, false},
      {"throws Error", [](RequestCompletion) { throw TestError(0x980777); }, 0x980777, true},
      {"throws runtime_error", [](RequestCompletion) { throw std::runtime_error("x"); }, 0x980001,
       true},
      {"completes, then throws",
       [](RequestCompletion c) {
         c(Success());
         // The call to c has already set the called flag, so the second Run with 0x980777 is
         // dropped and the code stays 0.
         throw TestError(0x980777);
       },
       0, true},
  };
  for (const Row& row : rows) {
    Completions completions;
    RunHandler(row.handler, completions.Make(1));
    const auto calls = completions.Wait(1);
    ASSERT_EQ(calls.size(), 1u) << row.name;
    EXPECT_EQ(calls[0].code, row.code) << row.name;
    EXPECT_EQ(calls[0].thread == std::this_thread::get_id(), row.on_caller) << row.name;
  }
}

}  // namespace
}  // namespace Vardent
