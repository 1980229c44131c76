// The thread pool module: its published instance and its configuration.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/exception.h"
#include "xml/section.h"

namespace Vardent {
namespace {

// A service section, with a "ThreadCount" child holding `text` unless null.
std::shared_ptr<Xml::Section> ServiceSection(const char* text) {
  // The root stands for the service's own section, the one in which LoadConfiguration looks up
  // "ThreadCount".
  auto root = std::make_shared<Xml::Section>("MetadataServer", nullptr);
  if (text != nullptr) {
    auto count = std::make_shared<Xml::Section>("ThreadCount", root);
    count->AppendText(text);
    root->AddChild(count);
  }
  return root;
}

// The instance is null before the pool is built and again after it is destroyed, so each test can
// make its own pool. One worker is the count before any configuration is read.
TEST(ThreadPoolTest, InstanceIsPublishedWhileThePoolLives) {
  EXPECT_EQ(ThreadPool::Instance(), nullptr);
  {
    ThreadPool pool;
    EXPECT_EQ(ThreadPool::Instance(), &pool);
    EXPECT_EQ(pool.GetThreadCount(), 1u);
  }
  EXPECT_EQ(ThreadPool::Instance(), nullptr);
}

TEST(ThreadPoolTest, ReadsThreadCount) {
  struct Case {
    const char* text;
    uint64_t count;    // when accepted
    uint32_t failure;  // error code when refused
  };
  // Leading digits count and text after them is ignored, so "12 threads" gives 12. "none" reads as
  // 0 and fails the minimum of 1 just as "0" does, while a missing child has its own code. Refused
  // cases expect 1, the count of a fresh pool.
  const Case cases[] = {
      {"4", 4, 0},
      {"12 threads", 12, 0},
      {"0", 1, 0x9801FF},
      {"none", 1, 0x9801FF},  // reads as 0
      {nullptr, 1, 0x98001B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    ThreadPool pool;
    try {
      pool.LoadConfiguration(*ServiceSection(c.text));
      // Reached only when loading did not throw, so a case that should be refused fails here.
      EXPECT_EQ(c.failure, 0u);
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), c.failure);
      if (c.failure == 0x9801FF) {
        EXPECT_STREQ(error.GetMessage().Get(), "The check parameter %1% ended with error.");
      }
    }
    // A refused count never reaches the pool.
    EXPECT_EQ(pool.GetThreadCount(), c.count);
  }
}

TEST(ThreadPoolTest, ReloadKeepsTheThreadCount) {
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("2"));
  pool.UpdateConfiguration(*ServiceSection("7"));
  EXPECT_EQ(pool.GetThreadCount(), 2u);
}

// Stop runs what is already queued before it returns, so the count is exactly 50 without waiting.
TEST(ThreadPoolTest, RunsTasksWithItsConfiguredWorkers) {
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("3"));
  pool.Start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ThreadPool::Instance()->Post([&] { ++ran; });
  pool.Stop();
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace Vardent
