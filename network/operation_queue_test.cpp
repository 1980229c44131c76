/*
 * Drives OperationQueue directly, with the tests in the part of the I/O unit: they feed readiness
 * bits to Get, decide how the attempt ended and compare the masks that come back. Descriptors are
 * plain table keys, so no socket is opened. Each operation has an id under which its completion is
 * logged, reached through the pool or through a batch that the test runs itself. Fixed cases cover
 * displacement, cancels, deadlines and unmatched events; a random run then checks the same rules
 * against a model, and the last test breaks preconditions on purpose.
 */
#include "network/operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "common/console.h"
#include "network/operation_test_util.h"

namespace Vardent::Network {
namespace {

using testing::CompletionLog;
using testing::RunningPool;
using testing::TestError;
using testing::TestOperation;

constexpr int kFd = 7;

class OperationQueueTest : public ::testing::Test {
 protected:
  // No test here calls Run, so the attempt function only fills the parameter. The finished flags
  // passed to Release stand for its result.
  std::shared_ptr<TestOperation> Make(int id, bool write, WantedFlag flag,
                                      Clock::time_point deadline = Clock::time_point::max()) {
    return std::make_shared<TestOperation>(
        write, flag, log_.For(id), [] { return false; }, deadline);
  }
  // Add writes a displaced operation into its argument, so it gets a copy and the caller's pointer
  // stays. Tests that need the displaced one call the queue directly.
  Change Add(int descriptor, const std::shared_ptr<TestOperation>& operation) {
    OperationPtr pointer = operation;
    return queue_.Add(descriptor, pointer);
  }
  // Tasks from Settle call the completion right here, while those from DoFinish only post it to
  // the pool, so its result can arrive later.
  void RunBatch(CompletionBatch& batch) {
    for (auto& task : batch) task();
    batch.clear();
  }
  // Release, running what it settles at once.
  uint8_t Release(int descriptor, const OperationPtr& read, const OperationPtr& write,
                  bool read_finished, bool write_finished) {
    CompletionBatch batch;
    const uint8_t mask =
        queue_.Release(descriptor, read, write, read_finished, write_finished, batch);
    RunBatch(batch);
    return mask;
  }

  CompletionLog log_;  // outlives the pool, whose completions write to it
  RunningPool pool_;
  OperationQueue queue_;
};

TEST_F(OperationQueueTest, AddCancelAndRefusal) {
  auto read = Make(1, false, kWantRead);
  EXPECT_EQ(Add(kFd, read), MakeChange(0, 1));
  auto write = Make(2, true, kWantWrite);
  // Read and write use separate slots, so the masks add up: 1 | 2 = 3.
  EXPECT_EQ(Add(kFd, write), MakeChange(1, 3));

  // A second read is refused; nothing changes.
  auto second = Make(3, false, kWantRead);
  OperationPtr pointer = second;
  try {
    queue_.Add(kFd, pointer);
    FAIL() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800fau);
    EXPECT_NE(ErrorToText(error).find("Read operation is already in progress for socket 7."),
              std::string::npos);
  }
  EXPECT_EQ(queue_.InterestMask(kFd), 3);

  CompletionBatch batch;
  EXPECT_EQ(queue_.Cancel(kFd, TestError(), batch), MakeChange(3, 0));
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(log_.Total(), 0u);  // only once the batch runs
  RunBatch(batch);
  EXPECT_EQ(log_.WaitCode(1), 0x980777u);
  EXPECT_EQ(log_.WaitCode(2), 0x980777u);
  // The first cancel erased the entry, so a second one finds nothing to change.
  EXPECT_EQ(queue_.Cancel(kFd, TestError(), batch), MakeChange(0, 0));
}

TEST_F(OperationQueueTest, WatchYieldsItsSlot) {
  // Idle watch: completes with success at once; 4 becomes 1.
  auto watch = Make(1, false, kWantError);
  EXPECT_EQ(Add(kFd, watch), MakeChange(0, 4));
  auto receive = Make(2, false, kWantRead);
  OperationPtr pointer = receive;
  // Both operations belong to the read slot, so 4 is replaced by 1 rather than joined to it as 5.
  EXPECT_EQ(queue_.Add(kFd, pointer), MakeChange(4, 1));
  EXPECT_EQ(pointer, watch);
  // No displaced batch was passed, so this success comes through the pool.
  EXPECT_EQ(log_.WaitCode(1), 0u);

  // A watch being dispatched: the new receive stays, the watch's own
  // outcome (its failure) is what its completion gets.
  auto watch2 = Make(3, true, kWantError);
  EXPECT_EQ(Add(kFd + 1, watch2), MakeChange(0, 4));
  OperationPtr read;
  OperationPtr write;
  EXPECT_EQ(queue_.Get(kFd + 1, kErrorEvents, read, write), 4);
  EXPECT_EQ(write, watch2);
  auto send = Make(4, true, kWantWrite);
  pointer = send;
  EXPECT_EQ(queue_.Add(kFd + 1, pointer), MakeChange(4, 4));  // applied at the dispatch's end
  // Finished means that the attempt has delivered its own outcome. The test leaves that delivery
  // out, which is why the log for 3 must stay empty below: Release adds nothing of its own.
  EXPECT_EQ(Release(kFd + 1, nullptr, write, false, true), 2);
  EXPECT_EQ(queue_.InterestMask(kFd + 1), 2);
  // Not finished: the displaced watch completes with success.
  auto watch3 = Make(5, false, kWantError);
  EXPECT_EQ(Add(kFd + 2, watch3), MakeChange(0, 4));
  EXPECT_EQ(queue_.Get(kFd + 2, kErrorEvents, read, write), 4);
  auto receive3 = Make(6, false, kWantRead);
  pointer = receive3;
  queue_.Add(kFd + 2, pointer);
  EXPECT_EQ(Release(kFd + 2, read, nullptr, false, false), 1);
  EXPECT_EQ(log_.WaitCode(5), 0u);
  EXPECT_TRUE(log_.Of(3).empty());
  // Operations 4 and 6 took over the slots and are still waiting, so neither may have completed.
  EXPECT_TRUE(log_.Of(4).empty());
  EXPECT_TRUE(log_.Of(6).empty());
}

TEST_F(OperationQueueTest, CancelDuringDispatch) {
  struct Case {
    const char* name;
    int cancels;
    bool finished;
    uint32_t expected;  // 0: the attempt's success
  };
  const Case cases[] = {
      {"attempt finishes: its outcome wins", 1, true, 0},
      {"attempt does not finish: the cancel's error", 1, false, 0x980701},
      {"two cancels: the later one", 2, false, 0x980702},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto receive = Make(id, false, kWantRead);
    Add(kFd, receive);
    OperationPtr read;
    OperationPtr write;
    ASSERT_EQ(queue_.Get(kFd, kWantRead, read, write), 1);
    CompletionBatch batch;
    for (int i = 1; i <= c.cancels; ++i) {
      // The cancel is only noted while the read dispatches, so the mask stays at 1 and the batch
      // stays empty. A second cancel replaces 0x980701 with 0x980702.
      EXPECT_EQ(queue_.Cancel(kFd, TestError(0x980700 + i), batch), MakeChange(1, 1));
    }
    EXPECT_TRUE(batch.empty());
    // This plays a successful attempt, which takes and calls its completion before Release. The
    // noted cancel then has nothing left to complete.
    if (c.finished) read->TakeCompletion()(Success());
    // The slot is emptied on either path, so the entry goes away and the next case can use the
    // same descriptor.
    EXPECT_EQ(Release(kFd, read, nullptr, c.finished, false), 0);
    EXPECT_EQ(log_.WaitCode(id), c.expected);
    EXPECT_TRUE(queue_.Empty());
  }
}

TEST_F(OperationQueueTest, DeadlinesAndStop) {
  // A deadline in the past is overdue at the first sweep, so the test needs no waiting.
  const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
  auto overdue = Make(1, false, kWantRead, past);
  auto never = Make(2, true, kWantWrite);
  auto later = Make(3, false, kWantRead, Clock::now() + std::chrono::hours(1));
  Add(kFd, overdue);
  Add(kFd, never);
  Add(kFd + 1, later);
  CompletionBatch batch;
  const std::vector<InterestChange> changes = queue_.FinishExpired(batch);
  // Only the first descriptor is due. Its read ends and its write, which has no deadline, stays,
  // so the mask moves from 3 to 2.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].descriptor, kFd);
  EXPECT_EQ(changes[0].old_mask, 3);
  EXPECT_EQ(changes[0].new_mask, 2);
  RunBatch(batch);
  EXPECT_EQ(log_.WaitCode(1), 0x980192u);
  EXPECT_NE(log_.Of(1)[0].text.find("Socket 7 timeout."), std::string::npos);

  // A dispatching overdue operation keeps the timeout as its pending error.
  auto dispatched = Make(4, false, kWantRead, past);
  Add(kFd + 2, dispatched);
  OperationPtr read;
  OperationPtr write;
  queue_.Get(kFd + 2, kWantRead, read, write);
  // The dispatch holds the mask at 1, and the sweep reports only masks that moved.
  EXPECT_TRUE(queue_.FinishExpired(batch).empty());
  EXPECT_EQ(Release(kFd + 2, read, nullptr, false, false), 0);
  EXPECT_EQ(log_.WaitCode(4), 0x980192u);

  const std::vector<InterestChange> stopped = queue_.FinishAll(TestError(0x980009), batch);
  // The remaining entries are the write without a deadline and the read due in an hour; Release
  // has already erased the third descriptor.
  EXPECT_EQ(stopped.size(), 2u);
  RunBatch(batch);
  EXPECT_EQ(log_.WaitCode(2), 0x980009u);
  EXPECT_EQ(log_.WaitCode(3), 0x980009u);
  EXPECT_TRUE(queue_.Empty());
}

TEST_F(OperationQueueTest, MismatchedEventsArePrintedAndDropped) {
  std::vector<std::string> lines;
  // The handler keeps only the message template and ignores the parameters, so the expected lines
  // contain the placeholders.
  SetConsoleHandlers(nullptr, [&lines](Trace::Text&& message, Trace::Params&&) {
    lines.emplace_back(message.Get());
  });
  OperationPtr read;
  OperationPtr write;
  EXPECT_EQ(queue_.Get(kFd, kWantRead, read, write), 0);
  auto receive = Make(1, false, kWantRead);
  Add(kFd, receive);
  EXPECT_EQ(queue_.Get(kFd, kWantWrite, read, write), 0);
  EXPECT_EQ(queue_.Get(kFd, kWantRead, read, write), 1);
  // A fresh pointer is needed: the read pointer still holds the first result, and Get would count
  // it as handed out and return 1.
  OperationPtr again;
  EXPECT_EQ(queue_.Get(kFd, kWantRead, again, write), 0);
  // The handler refers to the local vector, so it is removed before that goes out of scope.
  SetConsoleHandlers(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "No operations for stream %1% registered (io event %2%).");
  EXPECT_EQ(lines[1],
            "IO event %1% doesn't match current operations for stream %2% (waiting for %3%).");
  EXPECT_EQ(lines[2],
            "Operation for stream %1% is already dispatching. Event is %2%, waiting for %3%.");
  EXPECT_EQ(Release(kFd, read, nullptr, true, false), 0);
}

TEST_F(OperationQueueTest, CollectInterest) {
  auto watch = Make(1, true, kWantError);
  auto receive = Make(2, false, kWantRead);
  auto send = Make(3, true, kWantWrite);
  Add(3, watch);
  Add(5, receive);
  Add(5, send);
  InterestLists lists;
  // The leftover value shows that the lists are cleared before they are filled.
  lists.read = {99};
  queue_.CollectInterest(lists);
  EXPECT_EQ(lists.read, std::vector<int>{5});
  EXPECT_EQ(lists.write, std::vector<int>{5});
  // The table is unordered, so the two descriptors can come in either order. Descriptor 5 has two
  // operations but is listed once.
  std::sort(lists.error.begin(), lists.error.end());
  EXPECT_EQ(lists.error, (std::vector<int>{3, 5}));
  CompletionBatch batch;
  queue_.FinishAll(TestError(), batch);
}

// A random mix of additions, dispatches, cancels and sweeps against a model:
// every operation completes once, and what is registered follows the
// interest mask whenever nothing dispatches.
TEST_F(OperationQueueTest, RandomSequenceKeepsItsInvariants) {
  // Events that match nothing are printed; keep them off the test output.
  SetConsoleHandlers(nullptr, [](Trace::Text&&, Trace::Params&&) {});
  // A destructor restores the handlers on the early return below as well.
  struct Restore {
    ~Restore() { SetConsoleHandlers(nullptr, nullptr); }
  } restore;
  // The fixed seed repeats the same sequence of steps, so a failure can be reproduced.
  std::mt19937 random(20261212);
  constexpr int kDescriptors = 4;
  std::map<int, uint8_t> registered;
  int next_id = 0;
  const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
  const auto apply = [&](int descriptor, Change change) {
    if (OldMask(change) == NewMask(change)) return;
    // A failed assertion leaves only this lambda, so the main loop tests for fatal failures
    // itself.
    ASSERT_EQ(OldMask(change), registered[descriptor]) << "descriptor " << descriptor;
    registered[descriptor] = NewMask(change);
  };
  const auto add = [&](int descriptor) {
    const int kind = random() % 3;
    const WantedFlag flag = kind == 0 ? kWantRead : (kind == 1 ? kWantWrite : kWantError);
    // A watch may take either slot; reads and writes go to their own.
    const bool write = kind == 2 ? random() % 2 == 0 : kind == 1;
    // About a quarter of the operations are overdue from the start, which gives the sweeps
    // something to finish.
    const auto deadline = random() % 4 == 0 ? past : Clock::time_point::max();
    OperationPtr operation = Make(next_id++, write, flag, deadline);
    try {
      apply(descriptor, queue_.Add(descriptor, operation));
    } catch (const Error& error) {
      // Add throws before it moves the operation, so the pointer is still set. Completing it here
      // keeps the final count at one completion for each id.
      PostCompletion(operation, error);
    }
  };
  const auto check = [&] {
    for (int descriptor = 0; descriptor < kDescriptors; ++descriptor) {
      ASSERT_EQ(registered[descriptor], queue_.InterestMask(descriptor));
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const int descriptor = random() % kDescriptors;
    CompletionBatch batch;
    switch (random() % 4) {
      case 0:
        add(descriptor);
        break;
      case 1: {
        apply(descriptor, queue_.Cancel(descriptor, TestError(), batch));
        break;
      }
      case 2: {
        for (const InterestChange& change : queue_.FinishExpired(batch)) {
          apply(change.descriptor, MakeChange(change.old_mask, change.new_mask));
        }
        break;
      }
      case 3: {
        const uint8_t events = static_cast<uint8_t>(1 + random() % 7);
        OperationPtr read;
        OperationPtr write;
        const uint8_t mask = queue_.Get(descriptor, events, read, write);
        // Release asserts that something was handed out, so it is skipped here.
        if (mask == 0) break;
        // Other threads meanwhile.
        for (int i = random() % 3; i > 0; --i) {
          if (random() % 2) {
            add(descriptor);
          } else {
            const Change change = queue_.Cancel(descriptor, TestError(), batch);
            // Any change made during the dispatch has to wait for Release, so the two masks must
            // be equal.
            ASSERT_EQ(OldMask(change), NewMask(change));
          }
        }
        const auto attempt = [&](const OperationPtr& operation) {
          if (!operation || random() % 2) return false;
          if (Completion completion = operation->TakeCompletion()) completion(Success());
          return true;
        };
        const bool read_finished = attempt(read);
        const bool write_finished = attempt(write);
        const uint8_t new_mask =
            queue_.Release(descriptor, read, write, read_finished, write_finished, batch);
        // The mask from Get still matches the model, because the additions and cancels in between
        // reported no change.
        apply(descriptor, MakeChange(mask, new_mask));
        break;
      }
    }
    RunBatch(batch);
    // No slot dispatches between steps, so the model and the table must agree here.
    check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  CompletionBatch batch;
  for (const InterestChange& change : queue_.FinishAll(TestError(), batch)) {
    apply(change.descriptor, MakeChange(change.old_mask, change.new_mask));
  }
  RunBatch(batch);
  check();
  queue_.TakeReleased();
  // Pool tasks may still be running, so the total is awaited first. Checking each id afterwards
  // rules out a lost completion hidden by a double one.
  ASSERT_TRUE(Vardent::testing::WaitFor([&] { return log_.Total() == size_t(next_id); }));
  for (int id = 0; id < next_id; ++id) EXPECT_EQ(log_.Of(id).size(), 1u) << id;
}

using OperationQueueDeathTest = OperationQueueTest;

TEST_F(OperationQueueDeathTest, BrokenInvariantsEndTheProcess) {
  // The pool's threads are running, and this style starts the test program afresh for the child
  // instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto receive = Make(1, false, kWantRead);
  CompletionBatch batch;
  // Get was never called, so no entry exists for the descriptor to release.
  EXPECT_DEATH(queue_.Release(kFd, receive, nullptr, true, false, batch),
               "File: 'network/operation_queue'. Function: 'Release'");
  // Success is not a valid reason for a cancel, which passes no time either.
  EXPECT_DEATH(queue_.Cancel(kFd, Success(), batch),
               "File: 'network/operation_queue'. Function: 'FinishOperations'");
}

}  // namespace
}  // namespace Vardent::Network
