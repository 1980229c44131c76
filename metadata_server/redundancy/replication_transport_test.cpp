// The replication transport's per-host queues.
#include "metadata_server/redundancy/replication_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/wait_test_util.h"
#include "network/operation_test_util.h"

namespace Vardent {
namespace {

// Without a running connection manager every request is refused; what
// counts is that each is answered, for as many hosts as inquiries may name.
TEST(ReplicationTransportTest, EveryHostIsServedPastTheKeptBound) {
  Network::testing::RunningPool pool;
  constexpr int kHosts = 200;
  auto answered = std::make_shared<std::atomic<int>>(0);
  std::thread sender([answered] {
    for (int i = 0; i < kHosts; ++i) {
      SendToPeer("127.0.0.1:" + std::to_string(20000 + i), nullptr, [answered](const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x980009u);
        ++*answered;
      });
    }
  });
  const bool all = testing::WaitFor([&] { return answered->load() == kHosts; });
  if (!all) {
    sender.detach();  // stuck: the process ends with the failure
    FAIL() << answered->load() << " of " << kHosts << " answered";
  }
  sender.join();
}

}  // namespace
}  // namespace Vardent
