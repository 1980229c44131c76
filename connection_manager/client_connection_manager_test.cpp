// The client connection manager over loopback: one supervisor and connection
// per address and port, stopping with idle and busy connections, refusals
// after the stop, the default completion, and a bounded stress with a peer
// restarted midway.
#include "connection_manager/client_connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "connection_manager/client_transport_test_util.h"
#include "connection_manager/connection_manager.h"

namespace Vardent::testing {
namespace {

uint16_t PortOf(const Network::EndPoint& end_point) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(end_point.GetData())->sin_port);
}

class ClientConnectionManagerTest : public ClientTransportTest {
 protected:
  void Submit(const Network::EndPoint& end_point, int id, uint64_t value) {
    auto request = std::make_shared<Echo>(value);
    requests_[id] = request;
    manager_.ExecuteClientRequest(end_point, request, outcomes_.Make(id));
  }

  Outcomes outcomes_;
  std::map<int, std::shared_ptr<Echo>> requests_;
};

TEST_F(ClientConnectionManagerTest, OneConnectionPerAddressAndPort) {
  EchoServer first;
  EchoServer second;
  Submit(first.GetEndPoint(), 1, 1);
  // Another EndPoint object with the same address and port.
  Submit(Network::EndPoint("127.0.0.1:" + std::to_string(PortOf(first.GetEndPoint()))), 2, 2);
  Submit(second.GetEndPoint(), 3, 3);
  ASSERT_TRUE(outcomes_.Wait(3));
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(outcomes_.Code(id), 0u) << outcomes_.Text(id);
    EXPECT_EQ(requests_[id]->answer, static_cast<uint64_t>(id) * 2);
  }
  Submit(first.GetEndPoint(), 4, 4);
  ASSERT_TRUE(outcomes_.Wait(4));
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(second.Connections(), 1);
}

TEST_F(ClientConnectionManagerTest, StopClosesAnIdleConnection) {
  RawPeer peer;
  Submit(peer.GetEndPoint(), 1, 1);
  const int fd = peer.Accept();
  RawPeer::Answer(fd, 0, RawPeer::ReadEcho(fd).invoke, 2);
  ASSERT_TRUE(outcomes_.Wait(1));
  requests_.clear();
  manager_.Stop();
  EXPECT_TRUE(RawPeer::Closed(fd));
}

TEST_F(ClientConnectionManagerTest, StopWaitsForARequestInFlight) {
  RawPeer peer;
  Submit(peer.GetEndPoint(), 1, 1);
  requests_.clear();
  const int fd = peer.Accept();
  const RawPeer::Request request = RawPeer::ReadEcho(fd);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager_.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  RawPeer::Answer(fd, 0, request.invoke, 2);
  stopper.join();
  EXPECT_EQ(outcomes_.Calls(), 1u);
  EXPECT_EQ(outcomes_.Code(1), 0u);
}

TEST_F(ClientConnectionManagerTest, RequestAfterStopIsRefusedThroughTheCompletion) {
  RawPeer peer;
  manager_.Stop();
  std::promise<std::pair<uint32_t, std::thread::id>> result;
  manager_.ExecuteClientRequest(peer.GetEndPoint(), std::make_shared<Echo>(1),
                                [&result](const Error& error) {
                                  result.set_value({error.GetCode(), std::this_thread::get_id()});
                                });
  const auto [code, thread] = result.get_future().get();
  EXPECT_EQ(code, 0x980009u);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(peer.Pending(std::chrono::milliseconds(50)));
}

TEST_F(ClientConnectionManagerTest, DefaultCompletionPrintsFailuresButStops) {
  Network::EndPoint refused;
  {
    RawPeer closed;
    refused = closed.GetEndPoint();
  }
  ::testing::internal::CaptureStderr();
  manager_.DefaultCompletion(Error());
  manager_.DefaultCompletion(Network::testing::TestError(0x980009));
  manager_.ExecuteClientRequest(refused, std::make_shared<Echo>(1), RequestCompletion());
  manager_.Stop();  // after the request's completion ran
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind("Error: ", 0), 0u) << printed;
  EXPECT_EQ(printed.find("Error: ", 1), std::string::npos) << printed;
}

// Stress: 16 threads, 1000 requests each, over 4 endpoints; one peer is
// restarted midway. Every completion runs once and Stop returns.
TEST_F(ClientConnectionManagerTest, ConcurrentRequestsWithAPeerRestarted) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 1000;
  std::vector<std::unique_ptr<EchoServer>> servers;
  for (int i = 0; i < 4; ++i) servers.push_back(std::make_unique<EchoServer>());
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<int> submitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto request = std::make_shared<Echo>(static_cast<uint64_t>(i));
        auto once = std::make_shared<std::atomic<int>>(0);
        manager_.ExecuteClientRequest(servers[static_cast<size_t>((t + i) % 4)]->GetEndPoint(),
                                      request, [&, request, once](const Error& error) {
                                        if (once->fetch_add(1) != 0)
                                          ADD_FAILURE() << "completion called again";
                                        if (error.GetCode() != 0) {
                                          ++failures;
                                        } else if (request->answer != request->value * 2) {
                                          ADD_FAILURE() << "answer " << request->answer;
                                        }
                                        ++calls;
                                      });
        ++submitted;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return submitted >= kThreads * kPerThread / 2; }));
  servers[0]->Stop();
  servers[0]->Start();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(Eventually([&] { return calls == kThreads * kPerThread; })) << calls;
  manager_.Stop();
  EXPECT_EQ(calls, kThreads * kPerThread);
  EXPECT_LT(failures, kThreads * kPerThread / 4);
}

// The project's server and this client in one manager, as in the service:
// many requests pipelined on one connection, each answered with its own value.
class OwnServer : public ConnectionManagerImpl {
 public:
  explicit OwnServer(const Network::EndPoint& end_point) {
    listen_interfaces_ = {end_point};
    keep_connection_time_ = std::chrono::seconds(10);
  }
};

class ClientAgainstServerTest : public Network::testing::SocketTest {};

TEST_F(ClientAgainstServerTest, PipelinedRequestsAreAnsweredByTheServerTransport) {
  const Network::EndPoint end_point =
      Network::testing::Loopback(AF_INET, Network::testing::UnusedLoopbackPort());
  OwnServer server(end_point);
  server.AddAcceptor(Echo::kType, [&server](const std::shared_ptr<Network::AsyncStream>& stream,
                                            const std::weak_ptr<Dispatcher>& dispatcher) {
    auto request = std::make_shared<Echo>();
    Echo* echo = request.get();
    request->SetHandler(std::function<void()>([echo] { echo->answer = echo->value * 2; }));
    server.ExecuteServerRequest(stream, dispatcher, std::move(request), RequestCompletion());
  });
  server.Start();
  constexpr int kRequests = 200;
  Outcomes outcomes;
  std::vector<std::shared_ptr<Echo>> requests;
  for (int id = 0; id < kRequests; ++id) {
    requests.push_back(std::make_shared<Echo>(static_cast<uint64_t>(id)));
    server.ExecuteClientRequest(end_point, std::shared_ptr<BasicRequest>(requests.back()),
                                outcomes.Make(id));
  }
  EXPECT_TRUE(outcomes.Wait(kRequests));
  for (int id = 0; id < kRequests; ++id) {
    EXPECT_EQ(outcomes.Code(id), 0u) << outcomes.Text(id);
    EXPECT_EQ(requests[static_cast<size_t>(id)]->answer, static_cast<uint64_t>(id) * 2);
  }
  requests.clear();
  server.Stop();
}

// A manager listening on one address connects to its peers from it, so that
// they tell servers apart by source address; to anyone else, or listening on
// every address, it leaves the source to the system.
TEST_F(ClientAgainstServerTest, ConnectsToItsPeersFromItsListenAddress) {
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  Network::EndPoint any = Network::testing::Loopback();
  ASSERT_EQ(bind(listening, any.GetData(), any.GetLength()), 0);
  ASSERT_EQ(listen(listening, 2), 0);
  const Network::EndPoint target = Network::testing::LocalOf(listening);
  OwnServer specific(Network::EndPoint("127.0.0.2:4000"));
  OwnServer stranger(Network::EndPoint("127.0.0.2:4000"));
  OwnServer wildcard(Network::EndPoint("0.0.0.0:4000"));
  specific.SetSourceBoundPeers({target});
  wildcard.SetSourceBoundPeers({target});
  specific.RegisterInstance();
  const struct {
    const char* name;
    OwnServer* manager;
    const char* source;
  } cases[] = {{"to a peer", &specific, "127.0.0.2"},
               {"to another server", &stranger, "127.0.0.1"},
               {"listening everywhere", &wildcard, "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Network::testing::Awaited connected;
    std::shared_ptr<Network::AsyncStream> stream = c.manager->Connect(
        target, [done = connected.Get()](const std::shared_ptr<Network::AsyncStream>&,
                                         const Error& error) { done(error); });
    ASSERT_EQ(connected.Wait().code, 0u);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int accepted = accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.source);
    close(accepted);
  }
  close(listening);
  specific.Stop();
  stranger.Stop();
  wildcard.Stop();
}

// A manager whose sockets are refused once Stop has begun, and only then:
// the connect of a queued request fails while Stop waits for it.
class RefusingManager : public ClientConnectionManagerImpl {
 public:
  std::shared_ptr<Network::TcpSocket> CreateSocket() override {
    entered = true;
    EXPECT_TRUE(Eventually([] { return GetRunning() == nullptr; }));
    return ClientConnectionManagerImpl::CreateSocket();
  }
  std::atomic<bool> entered{false};
};

class StoppingManagerTest : public Network::testing::SocketTest {};

TEST_F(StoppingManagerTest, StopWhileAConnectIsRefusedCompletesTheRequest) {
  RawPeer peer;
  RefusingManager manager;
  manager.RegisterInstance();
  Outcomes outcomes;
  std::thread submitter([&] {
    try {
      manager.ExecuteClientRequest(peer.GetEndPoint(), std::make_shared<Echo>(1), outcomes.Make(1));
    } catch (...) {
      ADD_FAILURE() << "thrown to the submitter";
    }
  });
  ASSERT_TRUE(Eventually([&] { return manager.entered.load(); }));
  manager.Stop();
  submitter.join();
  ASSERT_TRUE(outcomes.Wait(1));
  EXPECT_EQ(outcomes.Code(1), 0x980009u);
  EXPECT_NE(outcomes.Text(1).find("Connection manager stopped."), std::string::npos);
}

}  // namespace
}  // namespace Vardent::testing
