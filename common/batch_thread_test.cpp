// Batch scheduling of helper threads.
#include "common/batch_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace Vardent {
namespace {

TEST(BatchThreadTest, TheCallingThreadAloneBecomesABatchThread) {
  // No policy is -1, so a failed query cannot pass as SCHED_BATCH.
  int policy = -1;
  std::thread helper([&policy] {
    RunAsBatchThread();
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
  });
  // The join orders the helper's write to policy before the read below.
  helper.join();
  EXPECT_EQ(policy, SCHED_BATCH);
  sched_param parameters{};
  int own = -1;
  pthread_getschedparam(pthread_self(), &own, &parameters);
  // Holds only if the test process itself was started under the default policy.
  EXPECT_EQ(own, SCHED_OTHER);
}

}  // namespace
}  // namespace Vardent
