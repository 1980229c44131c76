// The client connection manager over loopback: one supervisor and connection
// per address, port and lane, supervisors left unused forgotten and made again,
// stopping with idle and busy connections, refusals after the stop, the
// default completion, and bounded stresses with a peer restarted midway and
// with supervisors forgotten while requests arrive.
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

// The least keep-connection time a configuration may give.
constexpr auto kShortKeep = std::chrono::milliseconds(100);

// A port on which nothing listens, on any loopback address, while this
// lives: bound on every address and never listening, so that every connect
// to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
      port_ = Network::testing::UnusedLoopbackPort();
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port_);
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    EXPECT_GE(fd_, 0);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // One of 62,500 addresses of 127.1.0.0/16 on this port, by `index`.
  Network::EndPoint Address(int index) const {
    return Network::EndPoint("127.1." + std::to_string(index / 250) + "." +
                             std::to_string(index % 250 + 1) + ":" + std::to_string(port_));
  }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
};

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

// A control request to a peer that leaves the main connection's requests
// unanswered (and reads it no further) goes on a second connection, and is
// answered there; the main lane keeps its one connection.
TEST_F(ClientConnectionManagerTest, AControlRequestGoesOnAConnectionOfItsOwn) {
  RawPeer peer;
  Submit(peer.GetEndPoint(), 1, 1);
  const int main_fd = peer.Accept();
  ASSERT_GE(main_fd, 0);
  const RawPeer::Request held = RawPeer::ReadEcho(main_fd);
  auto control = std::make_shared<Echo>(5);
  manager_.ExecuteClientRequest(peer.GetEndPoint(), control, outcomes_.Make(2), Lane::kControl);
  const int control_fd = peer.Accept();
  ASSERT_GE(control_fd, 0);
  const RawPeer::Request record = RawPeer::ReadEcho(control_fd);
  EXPECT_EQ(record.value, 5u);
  RawPeer::Answer(control_fd, 0, record.invoke, 10);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(2), 0u) << outcomes_.Text(2);
  EXPECT_EQ(control->answer, 10u);
  EXPECT_EQ(manager_.CountEndpoints(), 2u);
  Submit(peer.GetEndPoint(), 3, 3);
  const RawPeer::Request next = RawPeer::ReadEcho(main_fd);
  EXPECT_EQ(next.value, 3u);
  RawPeer::Answer(main_fd, 0, held.invoke, 2);
  RawPeer::Answer(main_fd, 0, next.invoke, 6);
  ASSERT_TRUE(outcomes_.Wait(3));
  EXPECT_EQ(outcomes_.Code(1), 0u) << outcomes_.Text(1);
  EXPECT_EQ(outcomes_.Code(3), 0u) << outcomes_.Text(3);
}

// Registrations from ever new addresses make a supervisor each: those left
// without connection and request are forgotten, and an address whose
// supervisor went is served by a new one.
TEST_F(ClientConnectionManagerTest, SupervisorsLeftUnusedAreForgottenAndMadeAgain) {
  constexpr int kAddresses = 1000;
  SetKeepConnectionTime(kShortKeep);
  RefusingPort refusing;
  EchoServer server;
  server.Stop();
  Submit(server.GetEndPoint(), 0, 1);
  for (int id = 1; id <= kAddresses; ++id) Submit(refusing.Address(id), id, 1);
  ASSERT_TRUE(outcomes_.Wait(kAddresses + 1));
  for (int id = 0; id <= kAddresses; ++id) EXPECT_NE(outcomes_.Code(id), 0u) << id;
  EXPECT_TRUE(Eventually([&] { return manager_.CountEndpoints() == 0; }))
      << manager_.CountEndpoints();
  server.Start();
  Submit(server.GetEndPoint(), kAddresses + 1, 21);
  ASSERT_TRUE(outcomes_.Wait(kAddresses + 2));
  EXPECT_EQ(outcomes_.Code(kAddresses + 1), 0u) << outcomes_.Text(kAddresses + 1);
  EXPECT_EQ(requests_[kAddresses + 1]->answer, 42u);
  EXPECT_EQ(server.Connections(), 1);
}

// A supervisor awaiting an answer keeps its connection and stays while the
// unused ones around it go; once its connection has expired it goes too.
TEST_F(ClientConnectionManagerTest, ASupervisorInUseIsKeptUntilItsConnectionExpires) {
  constexpr int kAddresses = 200;
  SetKeepConnectionTime(kShortKeep);
  RefusingPort refusing;
  RawPeer peer;
  Submit(peer.GetEndPoint(), 0, 1);
  const int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  const RawPeer::Request first = RawPeer::ReadEcho(fd);
  ASSERT_EQ(first.value, 1u);
  for (int id = 1; id <= kAddresses; ++id) Submit(refusing.Address(id), id, 1);
  ASSERT_TRUE(Eventually([&] { return manager_.CountEndpoints() == 1; }))
      << manager_.CountEndpoints();
  // On the same connection: the same supervisor took it.
  Submit(peer.GetEndPoint(), kAddresses + 1, 2);
  const RawPeer::Request second = RawPeer::ReadEcho(fd);
  ASSERT_EQ(second.value, 2u);
  RawPeer::Answer(fd, 0, first.invoke, 2);
  RawPeer::Answer(fd, 0, second.invoke, 4);
  ASSERT_TRUE(outcomes_.Wait(kAddresses + 2));
  EXPECT_EQ(outcomes_.Code(0), 0u) << outcomes_.Text(0);
  EXPECT_EQ(outcomes_.Code(kAddresses + 1), 0u) << outcomes_.Text(kAddresses + 1);
  EXPECT_TRUE(RawPeer::Closed(fd));
  EXPECT_TRUE(Eventually([&] { return manager_.CountEndpoints() == 0; }))
      << manager_.CountEndpoints();
}

// Requests to a few refused addresses and to a server, from several threads,
// spaced around the keep-connection time so that they meet sweeps: each
// completes once, the server's with its answer.
TEST_F(ClientConnectionManagerTest, RequestsMeetingSweepsCompleteOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kRefused = 3;
  SetKeepConnectionTime(kShortKeep);
  RefusingPort refusing;
  EchoServer server;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k <= kRefused; ++k) {
          const bool refused = k < kRefused;
          auto request = std::make_shared<Echo>(static_cast<uint64_t>(round));
          auto once = std::make_shared<std::atomic<int>>(0);
          manager_.ExecuteClientRequest(refused ? refusing.Address(k) : server.GetEndPoint(),
                                        request, [&, request, once, refused](const Error& error) {
                                          if (once->fetch_add(1) != 0)
                                            ADD_FAILURE() << "completion called again";
                                          if (refused) {
                                            EXPECT_NE(error.GetCode(), 0u);
                                          } else {
                                            EXPECT_EQ(error.GetCode(), 0u) << ErrorToText(error);
                                            EXPECT_EQ(request->answer, request->value * 2);
                                          }
                                          ++calls;
                                        });
        }
        std::this_thread::sleep_for(kShortKeep * ((round + t) % 4) / 2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(Eventually([&] { return calls == kThreads * kRounds * (kRefused + 1); })) << calls;
  manager_.Stop();
  EXPECT_EQ(calls, kThreads * kRounds * (kRefused + 1));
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
