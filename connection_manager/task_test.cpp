// Chain rules on a real loopback connection, and hostile length prefixes.
#include "connection_manager/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection_manager/field_limits.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/task_test_util.h"

namespace Vardent::testing {
namespace {

using std::chrono::steady_clock;

// Records the order in which callbacks ran.
struct Trail {
  std::shared_ptr<CallbackTask> Step(int id, std::function<void()> extra = nullptr) {
    return std::make_shared<CallbackTask>([this, id, extra] {
      ids.push_back(id);
      if (extra) extra();
    });
  }
  std::vector<int> ids;
};

class TaskTest : public ChainTest {};

// Posted, not called inline: it runs on a pool thread, never inside
// BeginExecute.
TEST_F(TaskTest, EmptyRootCompletesWithSuccessOnAPoolThread) {
  auto root = std::make_shared<TestRoot>();
  Awaited done;
  root->BeginExecute(socket_, done.Get());
  const Outcome outcome = done.Wait();
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
}

// Each row: what the second of three callbacks does, the code the root
// receives, and which callbacks ran.
TEST_F(TaskTest, FirstFailureStopsTheRestAndReachesTheCompletionOnce) {
  struct Row {
    const char* name;
    std::function<void()> second;
    uint32_t code;
    std::vector<int> ran;
  };
  const std::vector<Row> rows = {
      {"all succeed", [] {}, 0, {1, 2, 3}},
      {"Error", [] { throw Network::testing::TestError(0x980777); }, 0x980777, {1, 2}},
      {"runtime_error", [] { throw std::runtime_error("broken step"); }, 0x980001, {1, 2}},
      {"bad_alloc", [] { throw std::bad_alloc(); }, 0x980001, {1, 2}},
  };
  for (const Row& row : rows) {
    Trail trail;
    auto root = std::make_shared<TestRoot>();
    root->AddTask(trail.Step(1));
    root->AddTask(trail.Step(2, row.second));
    root->AddTask(trail.Step(3));
    const Outcome outcome = Run(root, socket_);
    EXPECT_EQ(outcome.code, row.code) << row.name << ": " << outcome.text;
    EXPECT_EQ(trail.ids, row.ran) << row.name;
  }
}

TEST_F(TaskTest, SecondFinishDoesNothing) {
  auto root = std::make_shared<TestRoot>();
  Awaited done;
  root->BeginExecute(socket_, done.Get());
  root->Finish(Network::testing::TestError());
  EXPECT_EQ(done.Wait().code, 0u);
  // Awaited fails the test on a second call; give one the time to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class EmptyStreamTask : public StreamTask {
 public:
  StreamFunction GetStreamFunction() override { return nullptr; }
};

TEST_F(TaskTest, StreamTaskWithoutFunctionIsCanceled) {
  const Outcome outcome = Run(std::make_shared<EmptyStreamTask>(), socket_);
  EXPECT_EQ(outcome.code, 0x980009u);
  EXPECT_NE(outcome.text.find("Canceled."), std::string::npos) << outcome.text;
}

TEST_F(TaskTest, ReceiveEndsWithTheTimeoutOfAShortRequestTimeout) {
  for (const bool read_ahead : {false, true}) {
    Network::AsyncStream::SetDefaultTimeout(std::chrono::milliseconds(200));
    uint64_t value = 0;
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<ReceiveTieTask>();
    tie->Read(value);
    root->AddTask(tie);
    WriteRaw(raw_, "abc");  // short of the field
    const auto begin = steady_clock::now();
    const Outcome outcome = Run(root, Stream(read_ahead));
    EXPECT_EQ(outcome.code, 0x980192u) << outcome.text;
    // Well before the default timeout the other tests keep.
    EXPECT_LT(steady_clock::now() - begin, kWaitBound / 2);
    Network::AsyncStream::SetDefaultTimeout(kWaitBound);
    Reconnect();
  }
}

// A chain's own deadline holds through its waits for memory and the
// receives after them: none starts a RequestTimeout afresh, so each row
// ends long before the default timeout the other tests keep.
TEST_F(TaskTest, AChainDeadlineHoldsThroughItsWaitsForMemory) {
  constexpr uint64_t kBudget = 1 << 20;
  const uint32_t count = 1 << 14;  // 128 KiB of elements, beyond the free bytes
  std::string wire(reinterpret_cast<const char*>(&count), 4);
  wire.append(4 * count, '\0');  // half of them
  auto memory = std::make_shared<RequestMemory>(kBudget);
  MemoryCharge holder(memory);
  ASSERT_TRUE(holder.TryReserve(kBudget));
  struct Row {
    const char* name;
    Clock::duration deadline;  // from the start
  };
  const Row rows[] = {
      {"passes while the elements wait for memory", std::chrono::milliseconds(200)},
      {"passed before the first receive", -std::chrono::milliseconds(1)},
  };
  for (const Row& row : rows) {
    for (const bool read_ahead : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (read_ahead ? ", read ahead" : ""));
      std::vector<uint64_t> numbers;
      auto root = std::make_shared<TestRoot>();
      auto tie = std::make_shared<ReceiveTieTask>();
      tie->Read(numbers);
      root->AddTask(tie);
      root->SetMemoryCharge(std::make_shared<MemoryCharge>(memory));
      WriteRaw(raw_, wire);
      const auto begin = steady_clock::now();
      root->SetDeadline(Clock::now() + row.deadline);
      const Outcome outcome = Run(root, Stream(read_ahead));
      EXPECT_EQ(outcome.code, 0x980192u) << outcome.text;
      EXPECT_LT(steady_clock::now() - begin, kWaitBound / 2);
      Reconnect();
    }
  }
}

// A long run of fields served from the read-ahead buffer runs in a loop:
// the stack does not grow with the number of elements.
TEST_F(TaskTest, ManyBufferedElementsDoNotDeepenTheStack) {
  const uint32_t count = 200000;
  std::string wire(reinterpret_cast<const char*>(&count), 4);
  wire.append(4 * count, '\0');  // empty strings
  std::vector<std::string> values;
  auto root = std::make_shared<TestRoot>();
  auto tie = std::make_shared<ReceiveTieTask>();
  tie->Read(values);
  root->AddTask(tie);
  std::thread writer([&] { WriteRaw(raw_, wire); });
  const Outcome outcome = Run(root, Stream(true));
  writer.join();
  EXPECT_EQ(outcome.code, 0u) << outcome.text;
  EXPECT_EQ(values.size(), count);
}

// Each row sends a prefix (and what follows) that asks for far more than a
// part may hold: the chain ends promptly with the limit error and the
// destination holds next to nothing.
TEST_F(TaskTest, HostilePrefixesEndWithTheLimitError) {
  struct Row {
    const char* name;
    std::string wire;
    std::function<void(ReceiveTieTask&)> read;
    std::function<uint64_t()> held;  // bytes the destination holds
  };
  std::string text;
  std::vector<uint64_t> numbers;
  std::map<std::string, uint64_t> map;
  std::vector<std::string> strings;
  std::string empty_strings = Bytes("00 00 00 40");
  empty_strings.append(4 * 100000, '\0');
  const std::vector<Row> rows = {
      {"string of 2^32-1 bytes", Bytes("ff ff ff ff 61"), [&](ReceiveTieTask& t) { t.Read(text); },
       [&] { return text.capacity(); }},
      {"vector of 2^32-1 with nothing behind", Bytes("ff ff ff ff"),
       [&](ReceiveTieTask& t) { t.Read(numbers); }, [&] { return numbers.capacity() * 8; }},
      {"map of 10^9", Bytes("00 ca 9a 3b"), [&](ReceiveTieTask& t) { t.Read(map); },
       [&] { return map.size() * 64; }},
      {"2^30 empty strings", empty_strings, [&](ReceiveTieTask& t) { t.Read(strings); },
       [&] { return strings.capacity() * sizeof(std::string); }},
  };
  for (const bool read_ahead : {false, true}) {
    for (const Row& row : rows) {
      auto root = std::make_shared<TestRoot>();
      auto tie = std::make_shared<ReceiveTieTask>();
      row.read(*tie);
      root->AddTask(tie);
      std::thread writer([&] { WriteRaw(raw_, row.wire); });
      const auto begin = steady_clock::now();
      const Outcome outcome = Run(root, Stream(read_ahead));
      writer.join();
      EXPECT_EQ(outcome.code, 0x980001u) << row.name << ": " << outcome.text;
      EXPECT_NE(outcome.text.find("exceeds the limit"), std::string::npos) << outcome.text;
      EXPECT_LT(steady_clock::now() - begin, kWaitBound / 2) << row.name;  // not a timeout
      EXPECT_LT(row.held(), 4u << 20) << row.name;
      Reconnect();
    }
  }
}

// A part may hold more than a string's limit in total, and a vector grows
// only as its bytes arrive.
TEST_F(TaskTest, LargeVectorGrowsWithItsBytes) {
  const uint32_t count = 1 << 20;  // 8 MiB of elements
  std::string wire(reinterpret_cast<const char*>(&count), 4);
  for (uint64_t i = 0; i < count; ++i) wire.append(reinterpret_cast<const char*>(&i), 8);
  for (const bool read_ahead : {false, true}) {
    std::vector<uint64_t> numbers;
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<ReceiveTieTask>();
    tie->Read(numbers);
    root->AddTask(tie);
    std::thread writer([&] { WriteRaw(raw_, wire, 1 << 20); });
    const Outcome outcome = Run(root, Stream(read_ahead));
    writer.join();
    ASSERT_EQ(outcome.code, 0u) << outcome.text;
    ASSERT_EQ(numbers.size(), count);
    EXPECT_EQ(numbers[count - 1], count - 1);
  }
}

}  // namespace
}  // namespace Vardent::testing
