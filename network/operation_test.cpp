/*
 * Runs operations at two levels: the bound-step templates are driven by hand with no multiplexer,
 * while PostCompletion goes through a real one-worker pool. The first test calls Run() again and
 * again on a fake socket's steps and checks that progress survives between attempts. The second
 * posts one operation twice and reads the outcome from a log filled on the pool's thread.
 */
#include "network/operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "network/operation_test_util.h"

namespace Vardent::Network {
namespace {

using testing::CompletionLog;
using testing::RunningPool;

// Steps in the shape of a socket's: progress is kept in the bound arguments.
struct FakeSocket {
  // Bound with 2, the first call leaves 1 and returns false, the second reaches 0 and returns
  // true.
  bool TryCount(int& remaining) { return --remaining == 0; }
  bool TrySwitch(bool& want_write, std::string& trail) {
    trail += want_write ? "w" : "r";
    want_write = !want_write;
    return trail.size() == 3;
  }
  bool Fail() { throw VARDENT_ERROR(0x980190, "network/test", 1, "Fail", "Peer disconnected."); }
};

TEST(OperationTest, ParameterizedOperationsRunTheirBoundStep) {
  auto socket = std::make_shared<FakeSocket>();
  using Counting =
      ParameterizedOperation<false, kWantRead, decltype(Bind(&FakeSocket::TryCount, socket, 2))>;
  Counting counting(Completion(), Clock::time_point::max(), Bind(&FakeSocket::TryCount, socket, 2));
  EXPECT_FALSE(counting.Run());
  EXPECT_TRUE(counting.Run());
  EXPECT_FALSE(counting.IsWrite());
  EXPECT_FALSE(counting.IsReplaceable());
  EXPECT_EQ(counting.Deadline(), Clock::time_point::max());

  using Watch = ParameterizedOperation<true, kWantError, decltype(Bind(&FakeSocket::Fail, socket))>;
  Watch watch(Completion(), Clock::time_point(), Bind(&FakeSocket::Fail, socket));
  EXPECT_TRUE(watch.IsWrite());
  EXPECT_TRUE(watch.IsReplaceable());
  EXPECT_EQ(watch.GetWantedFlag(), kWantError);
  EXPECT_THROW(watch.Run(), Error);
  // One reference is the local pointer, one sits in `counting` and one in `watch`; the Bind calls
  // inside decltype are never evaluated and hold none.
  EXPECT_EQ(socket.use_count(), 3);  // the operations keep their socket

  using Switching =
      ParameterizedMutableOperation<false,
                                    decltype(Bind(&FakeSocket::TrySwitch, socket, std::string()))>;
  // The trail grows "w", "wr", "wrw", so the third run finishes, and the wanted flag flips after
  // each one.
  Switching switching(Completion(), Clock::time_point::max(),
                      Bind(&FakeSocket::TrySwitch, socket, std::string()), true);
  EXPECT_EQ(switching.GetWantedFlag(), kWantWrite);
  EXPECT_FALSE(switching.Run());
  EXPECT_EQ(switching.GetWantedFlag(), kWantRead);
  EXPECT_FALSE(switching.Run());
  EXPECT_TRUE(switching.Run());
  EXPECT_FALSE(switching.IsReplaceable());
}

TEST(OperationTest, PostCompletionDeliversOnceOnThePool) {
  CompletionLog log;
  RunningPool pool(1);
  auto operation = std::make_shared<testing::TestOperation>(false, kWantRead, log.For(1));
  const Error error = testing::TestError();
  PostCompletion(operation, error);
  // The first post has already taken the completion, so this success must reach nobody.
  PostCompletion(operation, Success());
  EXPECT_EQ(log.WaitCode(1), 0x980777u);
  EXPECT_FALSE(operation->TakeCompletion());
  // An absent second delivery cannot be awaited, so a wrong one gets time to reach the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log.Of(1).size(), 1u);
  EXPECT_NE(log.Of(1)[0].thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace Vardent::Network
