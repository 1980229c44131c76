// Read-write lock: shared readers, exclusive writer, self-deadlock refused.
#include "common/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/error_values_test_util.h"

namespace Vardent {
namespace {

TEST(RWMutexTest, ReadersShareWriterExcludes) {
  RWMutex lock;
  lock.LockForReading();
  // A second reader gets in while the first holds the lock.
  std::thread([&] {
    lock.LockForReading();
    lock.UnlockAfterReading();
  }).join();

  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.LockForWriting();
    written = true;
    lock.UnlockAfterWriting();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(written);
  lock.UnlockAfterReading();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(RWMutexTest, WritersCountExactly) {
  RWMutex lock;
  int counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock.LockForWriting();
        ++counter;
        lock.UnlockAfterWriting();
        lock.LockForReading();
        EXPECT_GT(counter, 0);
        lock.UnlockAfterReading();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 20000);
}

// The writer locking again is refused with EDEADLK instead of hanging.
TEST(RWMutexTest, RelockByWriterThrows) {
  struct Case {
    void (RWMutex::*lock)();
    const char* function;
    const char* message;
  };
  const Case cases[] = {
      {&RWMutex::LockForReading, "LockForReading", "Lock RW mutex for read error: %1%."},
      {&RWMutex::LockForWriting, "LockForWriting", "Lock RW mutex for write error: %1%."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    RWMutex lock;
    lock.LockForWriting();
    try {
      (lock.*c.lock)();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), kRWMutexErrorCode);
      EXPECT_STREQ(error.GetFile().Get(), "common/rwmutex");
      EXPECT_STREQ(error.GetFunction().Get(), c.function);
      EXPECT_STREQ(error.GetMessage().Get(), c.message);
      const auto causes = testing::ErrorValues(error);
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(causes[0].GetCode(), static_cast<uint32_t>(EDEADLK));
      EXPECT_STREQ(causes[0].GetFunction().Get(), c.function);
      EXPECT_EQ(causes[0].GetLine(), error.GetLine());
    }
    lock.UnlockAfterWriting();
  }
}

}  // namespace
}  // namespace Vardent
