// The request memory budget: who waits, in what order, and for how long.
#include "connection_manager/request_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "common/wait_test_util.h"
#include "network/operation_test_util.h"

namespace Vardent {
namespace {

using Network::testing::RunningPool;
using std::chrono::seconds;

// Exercises the budget with a limit of 1 MiB, sixteen times kFreeBytes, so that a few charges can
// fill it. Each test drives MemoryCharge objects against the fixture's shared budget; resumes
// arrive on pool threads and reach the test through the future in Waiting, which carries the error
// code, 0 for success.
constexpr uint64_t kLimit = 1 << 20;
constexpr auto kPatience = testing::kWaitBound;

// A wait whose outcome the test can wait for.
struct Waiting {
  // Must be declared before `done`, whose initializer takes the future from it.
  std::promise<uint32_t> code;
  std::future<uint32_t> done = code.get_future();
  MemoryCharge::Resume Resume() {
    // Captures `this`, so the Waiting object must outlive the posted resume. A second call would
    // throw, since a promise takes one value.
    return [this](const Error& error) { code.set_value(error.GetCode()); };
  }
  bool Ended() { return done.wait_for(seconds(0)) == std::future_status::ready; }
};

class RequestMemoryTest : public ::testing::Test {
 protected:
  RunningPool pool_{2};
  std::shared_ptr<RequestMemory> memory_ = std::make_shared<RequestMemory>(kLimit);
};

TEST_F(RequestMemoryTest, ChargesComeBackWhenTheRequestIsDone) {
  {
    MemoryCharge charge(memory_);
    ASSERT_TRUE(charge.TryReserve(kLimit / 2));
    charge.Add(100);
    // Both kinds of charge count: 524288 reserved plus 100 added.
    EXPECT_EQ(memory_->GetUsed(), kLimit / 2 + 100);
  }
  EXPECT_EQ(memory_->GetUsed(), 0u);
}

TEST_F(RequestMemoryTest, RequestsWaitForMemoryUntilItComesBack) {
  auto large = std::make_unique<MemoryCharge>(memory_);
  ASSERT_TRUE(large->TryReserve(kLimit - 1000));
  // Small requests are served however the budget is used.
  MemoryCharge small(memory_);
  // This passes the limit: 1047576 + 65536 = 1113112 bytes used, against 1048576.
  EXPECT_TRUE(small.TryReserve(RequestMemory::kFreeBytes));

  auto first = std::make_unique<MemoryCharge>(memory_);
  auto second = std::make_unique<MemoryCharge>(memory_);
  ASSERT_TRUE(first->TryReserve(RequestMemory::kFreeBytes));
  ASSERT_TRUE(second->TryReserve(RequestMemory::kFreeBytes));
  // The request alone would hold 65536 + 262144 = 327680 bytes, below the limit, so it is told to
  // wait rather than refused with a throw.
  ASSERT_FALSE(first->TryReserve(kLimit / 4));
  Waiting first_wait;
  first->Wait(kLimit / 4, Clock::now() + kPatience, first_wait.Resume());
  // Even one byte has to queue, because `first` is already waiting.
  ASSERT_FALSE(second->TryReserve(1));
  Waiting second_wait;
  second->Wait(1, Clock::now() + kPatience, second_wait.Resume());
  EXPECT_FALSE(first_wait.Ended());
  EXPECT_FALSE(second_wait.Ended());

  // Leaves the three free portions, 196608 bytes. The 262144 of `first` and the 1 of `second` then
  // fit, and one release grants both.
  large.reset();
  ASSERT_EQ(first_wait.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(first_wait.done.get(), 0u);
  ASSERT_EQ(second_wait.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(second_wait.done.get(), 0u);
  EXPECT_EQ(first->GetHeld(), RequestMemory::kFreeBytes + kLimit / 4);
}

TEST_F(RequestMemoryTest, AWaitEndsAtItsDeadline) {
  MemoryCharge holder(memory_);
  ASSERT_TRUE(holder.TryReserve(kLimit));
  MemoryCharge waiter(memory_);
  ASSERT_TRUE(waiter.TryReserve(RequestMemory::kFreeBytes));
  // The holder has the whole limit and stays alive to the end of the test, so only the deadline
  // can end this wait.
  ASSERT_FALSE(waiter.TryReserve(1));
  Waiting wait;
  waiter.Wait(1, Clock::now() + std::chrono::milliseconds(50), wait.Resume());
  ASSERT_EQ(wait.done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(wait.done.get(), 0x980192u);
  // An expired wait charges nothing; the free portion taken earlier remains.
  EXPECT_EQ(waiter.GetHeld(), RequestMemory::kFreeBytes);
}

TEST_F(RequestMemoryTest, ARequestLargerThanTheBudgetIsRefused) {
  MemoryCharge charge(memory_);
  ASSERT_TRUE(charge.TryReserve(kLimit / 2));
  try {
    // 524288 + 524289 is one byte over the limit, which throws at once instead of returning false.
    charge.TryReserve(kLimit / 2 + 1);
    FAIL() << "not refused";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
  }
  // Without a limit nothing waits.
  memory_->SetLimit(0);
  // The refused attempt changed nothing, so the charge still holds half of kLimit and now goes far
  // beyond the old limit.
  EXPECT_TRUE(charge.TryReserve(4 * kLimit));
}

}  // namespace
}  // namespace Vardent
