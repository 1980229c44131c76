// The replication transport's per-host queues.
#include "metadata_server/redundancy/replication_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/wait_test_util.h"
#include "connection_manager/client_transport_test_util.h"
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

class ReplicationTransportSendTest : public testing::ClientTransportTest {};

// A request that, as the drain passes it on, queues the next one behind it
// (as a slave asking again and again for what has not reached it does) and
// looks whether the peer has anything yet.
class Chained : public testing::Echo {
 public:
  struct Chain {
    std::string host;
    int fd = -1;
    // Read by the test's thread too.
    std::atomic<int> left{0};  // requests still to queue
    std::atomic<bool> written{false};
    std::atomic<int> answered{0};
  };
  explicit Chained(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
  // Asked on the drain's thread, by the connection manager it passes this to.
  bool IsStream() override {
    pollfd entry{chain_->fd, POLLIN, 0};
    if (poll(&entry, 1, 0) == 1) chain_->written = true;
    if (!chain_->written && chain_->left > 0) {
      --chain_->left;
      Send(chain_);
    }
    return false;
  }
  static void Send(const std::shared_ptr<Chain>& chain) {
    SendToPeer(chain->host, std::make_shared<Chained>(chain),
               [chain](const Error&) { ++chain->answered; });
  }

 private:
  const std::shared_ptr<Chain> chain_;
};

// The replays a drain has passed on are written while it goes on: a queue
// that never runs dry does not hold them back.
TEST_F(ReplicationTransportSendTest, ReplaysLeaveWhileMoreQueueBehindThem) {
  constexpr int kChain = 1000;
  testing::RawPeer peer;
  auto chain = std::make_shared<Chained::Chain>();
  chain->host = "127.0.0.1:" + std::to_string(peer.GetPort());
  chain->left = kChain;
  // The connection is up and idle, as towards a slave between changes.
  testing::Outcomes outcomes;
  SendToPeer(chain->host, std::make_shared<testing::Echo>(1), outcomes.Make(0));
  chain->fd = peer.Accept();
  ASSERT_GE(chain->fd, 0);
  const testing::RawPeer::Request first = testing::RawPeer::ReadEcho(chain->fd);
  ASSERT_EQ(first.type, 0x42u);
  testing::RawPeer::Answer(chain->fd, 0, first.invoke, 2);
  ASSERT_TRUE(outcomes.Wait(1));

  Chained::Send(chain);
  const int sent = kChain + 1;
  ASSERT_TRUE(testing::WaitFor([&] { return chain->written || chain->left == 0; }));
  // What is still pending fails at once.
  shutdown(chain->fd, SHUT_RDWR);
  manager_.Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return chain->answered.load() == sent - chain->left; }));
  EXPECT_TRUE(chain->written) << "nothing written while " << kChain << " requests queued";
}

}  // namespace
}  // namespace Vardent
