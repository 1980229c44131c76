// The read of a connection's next request held while its answers wait.
#include "connection_manager/answer_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/thread_pool.h"
#include "common/wait_test_util.h"

namespace Vardent {
namespace {

constexpr uint64_t kBound = 1000;

TEST(AnswerBacklogTest, TheNextReadWaitsWhileTheAnswersExceedTheBound) {
  AnswerBacklog backlog(kBound);
  int reads = 0;
  auto read = [&reads] { ++reads; };

  backlog.Handling();
  backlog.Queued(kBound + 1);
  backlog.ReadWhenRoom(read);
  EXPECT_EQ(reads, 0);
  backlog.Written(kBound + 1);
  EXPECT_EQ(reads, 1);

  // Requests being handled count at the mean answer so far.
  backlog.Handling();
  backlog.Handling();
  backlog.ReadWhenRoom(read);
  EXPECT_EQ(reads, 1);
  backlog.Queued(10);
  EXPECT_EQ(reads, 2) << "the mean fell, so one answer in progress fits";
  EXPECT_EQ(backlog.GetQueued(), 10u);
}

TEST(AnswerBacklogTest, BeforeAnyAnswerEachRequestCountsAsALargeOne) {
  AnswerBacklog backlog(2 * AnswerBacklog::kFirstAnswerBytes);
  int reads = 0;
  for (int i = 0; i < 3; ++i) {
    backlog.Handling();
    backlog.ReadWhenRoom([&reads] { ++reads; });
  }
  EXPECT_EQ(reads, 2);
  backlog.Queued(1);
  EXPECT_EQ(reads, 3);
}

// An answer may be queued by a thread that holds the locks of its request
// (a slave dropping held changes holds the queue's and the redundancy
// module's mutexes), and the next request, once read, may need them.
TEST(AnswerBacklogTest, AReadLetGoByAQueuedAnswerRunsInAPoolTask) {
  ThreadPool pool;
  pool.Start();
  AnswerBacklog backlog(kBound);
  std::atomic<bool> ran{false};
  std::atomic<bool> on_caller{false};
  const std::thread::id caller = std::this_thread::get_id();
  backlog.Handling();
  backlog.Handling();
  backlog.ReadWhenRoom([&] {
    on_caller = std::this_thread::get_id() == caller;
    ran = true;
  });
  backlog.Queued(10);
  EXPECT_TRUE(testing::WaitFor([&ran] { return ran.load(); }));
  EXPECT_FALSE(on_caller.load());
  pool.Stop();
}

}  // namespace
}  // namespace Vardent
