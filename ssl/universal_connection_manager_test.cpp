// The connection manager module: its keys, TCP_NODELAY, and accepted and opened connections with
// TLS on and off.
#include "ssl/universal_connection_manager.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "connection_manager/request_task.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "ssl/certificates_test_util.h"
#include "ssl/security_test_util.h"
#include "ssl/socket_ssl.h"
#include "ssl/universal_certificates_manager.h"
#include "trace/formatter.h"

namespace Vardent::Ssl {
namespace {

using Network::AsyncStream;
using Network::TcpSocket;
using Network::testing::Awaited;
using Network::testing::Outcome;
using std::chrono::milliseconds;
using testing::Element;
using testing::Security;
using testing::ServiceSection;
using testing::TestCertificates;
using Vardent::testing::ErrorOf;

// Given as the deadline to Receive and Send. It is the smallest time point, not the largest, so it
// must not be compared like an ordinary deadline.
constexpr Clock::time_point kNoDeadline = Clock::time_point::min();

// The manager with the first reading of each connection handed to the test.
class TestManager : public UniversalConnectionManager {
 public:
  void StartReading(const std::shared_ptr<AsyncStream>& stream,
                    const std::weak_ptr<Dispatcher>& dispatcher) override {
    // Read without the mutex, which works because Serve is called before any connection can
    // arrive.
    if (serving_) {
      UniversalConnectionManager::StartReading(stream, dispatcher);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection that comes after Release is not stored, so this class keeps no reference to it.
    if (released_) return;
    streams_.push_back(stream);
    arrived_.notify_all();
  }
  // The next connection that reached reading, or null after `patience`.
  std::shared_ptr<AsyncStream> NextStream(
      std::chrono::milliseconds patience = Vardent::testing::kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate compares counts, so a connection that arrived before the wait began is found
    // at once and no notification can be missed.
    if (!arrived_.wait_for(lock, patience, [this] { return taken_ < streams_.size(); })) {
      return nullptr;
    }
    // The stream is copied out and its entry stays, so the manager keeps the connection open after
    // the test drops its own pointer, until Release.
    return streams_[taken_++];
  }
  size_t Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the streams already taken too, since NextStream moves an index and removes nothing.
    return streams_.size();
  }
  // Reads and serves requests instead of handing connections over; set
  // before Start.
  void Serve() { serving_ = true; }
  // Lets the connections go, and those still to come, so that Stop need not
  // wait for them.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that clears the list: a connection arriving at the same time is
    // either cleared here or turned away by StartReading, never left behind.
    released_ = true;
    streams_.clear();
    // The index must not exceed the size of the emptied list. A later NextStream then waits out
    // its patience and returns null.
    taken_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<AsyncStream>> streams_;  // guarded by mutex_
  size_t taken_ = 0;                                   // guarded by mutex_
  bool released_ = false;                              // guarded by mutex_
  bool serving_ = false;
};

// One number in, the next one out.
class Increment : public BasicRequestT<0x1001> {
 public:
  // The tie passes a reference to the field, so the task reads the request's number straight into
  // value. The response is visited the same way through answer.
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(value)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(answer)); }
  uint64_t value = 0;
  uint64_t answer = 0;
};

// The defaults are the accepted bounds themselves, the shortest keep time and the longest request
// timeout, so a test that names just the interface also loads both limits.
std::string Keys(const std::string& listen,
                 const std::string& keep = "<Milliseconds>100</Milliseconds>",
                 const std::string& timeout = "<Minutes>30</Minutes>") {
  return Element("ListenInterface", listen) + Element("KeepConnectionTime", keep) +
         Element("RequestTimeout", timeout);
}

// A loopback port on which nobody listens now.
uint16_t FreePort() { return Network::testing::UnusedLoopbackPort(); }

std::string LoopbackText(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool NoDelayOf(int descriptor) {
  int value = -1;
  socklen_t length = sizeof(value);
  // A failing call is reported as a test failure here. The length passed in has to be the size of
  // value, since the system writes no more than that.
  EXPECT_EQ(getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  return value != 0;
}

using UniversalConnectionManagerTest = Network::testing::SocketTest;

// Loads each row into a fresh manager and compares the error code. An accepted row must publish
// its values, and a refused one must leave the settings that live outside the manager untouched.
TEST_F(UniversalConnectionManagerTest, KeyTable) {
  struct Case {
    const char* name;
    std::string keys;
    uint32_t code;  // of the failure; 0 for none
    // A refused row leaves this and the two fields below at zero, because the loop does not
    // compare them after a failure.
    std::chrono::nanoseconds timeout{0};
    std::chrono::nanoseconds keep{0};
    uint64_t limit = 0;
  };
  const std::string any = "127.0.0.1:4000";
  const auto max = std::numeric_limits<uint64_t>::max();
  // The units of one duration are summed: 1 s and 5 ms give 1005 ms, 1 min and 30 s give 90 s. The
  // refused durations lie just past a bound, at 99 ms and at 30 min 1 s. A limit of 1000 is the
  // value in force when MaxParallelRequests is absent.
  const Case cases[] = {
      {"the bounds themselves", Keys(any), 0, std::chrono::minutes(30), milliseconds(100), 1000},
      {"durations add up",
       Keys(any, "<Seconds>1</Seconds><Milliseconds>5</Milliseconds>",
            "<Minutes>1</Minutes><Seconds>30</Seconds>"),
       0, std::chrono::seconds(90), milliseconds(1005), 1000},
      {"more words after the interface",
       Keys(any + " ignored") + "<MaxParallelRequests>5</MaxParallelRequests>", 0,
       std::chrono::minutes(30), milliseconds(100), 5},
      {"no limit", Keys(any) + "<MaxParallelRequests>0</MaxParallelRequests>", 0,
       std::chrono::minutes(30), milliseconds(100), max},
      {"no interface",
       Element("KeepConnectionTime", "<Seconds>1</Seconds>") +
           Element("RequestTimeout", "<Seconds>1</Seconds>"),
       0x98001B},
      {"no keep time",
       Element("ListenInterface", any) + Element("RequestTimeout", "<Seconds>1</Seconds>"),
       0x98001B},
      {"no request timeout",
       Element("ListenInterface", any) + Element("KeepConnectionTime", "<Seconds>1</Seconds>"),
       0x98001B},
      {"keep time under 100 ms", Keys(any, "<Milliseconds>99</Milliseconds>"), 0x9801FF},
      {"request timeout over 30 min",
       Keys(any, "<Seconds>1</Seconds>", "<Minutes>30</Minutes><Seconds>1</Seconds>"), 0x9801FF},
      {"port 0", Keys("127.0.0.1:0"), 0x980094},
      {"no port", Keys("127.0.0.1"), 0x980094},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values a refused configuration must leave alone.
    AsyncStream::SetDefaultTimeout(std::chrono::seconds(7));
    // 7 s and 8 s appear in no row, so finding them afterwards shows that nothing was written, and
    // not that the same value was written again.
    SetKeepConnectionTime(std::chrono::seconds(8));
    UniversalConnectionManager manager;
    // Its code stays 0 when nothing is thrown, which is how accepted rows match the code in the
    // table.
    Error error;
    try {
      manager.LoadConfiguration(*ServiceSection(c.keys));
    } catch (const Error& thrown) {
      error = thrown;
    }
    EXPECT_EQ(error.GetCode(), c.code) << ErrorToText(error);
    // The module raises this error itself, so its file, function and text are checked as well as
    // its code.
    if (c.code == 0x980094) {
      EXPECT_STREQ(error.GetFile().Get(), "ssl/universal_connection_manager_ssl");
      EXPECT_STREQ(error.GetFunction().Get(), "LoadConfiguration");
      EXPECT_STREQ(error.GetMessage().Get(), "Listening on random port");
    }
    if (c.code != 0) {
      EXPECT_EQ(AsyncStream::GetDefaultTimeout(), std::chrono::seconds(7));
      EXPECT_EQ(GetKeepConnectionTime(), std::chrono::seconds(8));
      // The limit is not compared for a refused row, which never reached UpdateConfiguration.
      continue;
    }
    EXPECT_EQ(AsyncStream::GetDefaultTimeout(), c.timeout);
    EXPECT_EQ(GetKeepConnectionTime(), c.keep);
    EXPECT_EQ(manager.GetMaxParallelRequests(), c.limit);
  }
  // The default timeout is shared by all streams and outlives the managers above, so it is set
  // back for the tests that follow.
  AsyncStream::SetDefaultTimeout(Vardent::testing::kWaitBound);
}

// Loads once, then updates twice: first with a limit of 7, then with no limit but a keep time of 9
// s. The limit must remain 7 and the keep time 100 ms.
TEST_F(UniversalConnectionManagerTest, ReloadChangesOnlyTheLimitAndKeepsItWhenAbsent) {
  UniversalConnectionManager manager;
  manager.LoadConfiguration(*ServiceSection(Keys("127.0.0.1:4000")));
  EXPECT_EQ(manager.GetMaxParallelRequests(), 1000u);
  manager.UpdateConfiguration(
      *ServiceSection(Keys("127.0.0.1:4000") + "<MaxParallelRequests>7</MaxParallelRequests>"));
  EXPECT_EQ(manager.GetMaxParallelRequests(), 7u);
  manager.UpdateConfiguration(*ServiceSection(Keys("127.0.0.1:4000", "<Seconds>9</Seconds>")));
  EXPECT_EQ(manager.GetMaxParallelRequests(), 7u);
  EXPECT_EQ(GetKeepConnectionTime(), milliseconds(100));
  // LoadConfiguration left the shared default timeout at 30 minutes, and UpdateConfiguration does
  // not touch it.
  AsyncStream::SetDefaultTimeout(Vardent::testing::kWaitBound);
}

// A started manager on a free port, with TLS as `security` configures it.
class ManagerTest : public Network::testing::SocketTest {
 protected:
  // Unless `chain_started` is false, the manager also accepts, as once every
  // module of the chain has started.
  void StartManagers(const std::string& security, const std::string& more = "",
                     bool chain_started = true) {
    port_ = FreePort();
    // The certificates manager is loaded and started first, as in the service, so TlsManager has a
    // settled answer before a connection comes in.
    certificates_.LoadConfiguration(*ServiceSection(security));
    certificates_.Start();
    // The longest request timeout: no wait of a test comes near it.
    manager_.LoadConfiguration(*ServiceSection(
        Keys(LoopbackText(port_), "<Seconds>10</Seconds>", "<Minutes>30</Minutes>") + more));
    manager_.Start();
    // Set after Start has returned, so the destructor does not stop a manager whose Start threw.
    started_ = true;
    if (chain_started) manager_.OnChainStarted();
  }
  // Serves Increment as a module's acceptor does.
  void AddIncrementAcceptor() {
    manager_.AddAcceptor(Increment::kType, [this](const std::shared_ptr<AsyncStream>& stream,
                                                  const std::weak_ptr<Dispatcher>& dispatcher) {
      auto request = std::make_shared<Increment>();
      Increment* raw = request.get();
      // The handler belongs to the request, so it takes a bare pointer. A shared pointer would
      // make the request own itself and never be freed. For a value of 41 it sets answer to 42.
      request->SetHandler(std::function<void()>([raw] { raw->answer = raw->value + 1; }));
      manager_.ExecuteServerRequest(stream, dispatcher, std::move(request), nullptr);
    });
  }
  ~ManagerTest() override {
    // Comes before Stop because the streams kept for the test would otherwise hold Stop up. It
    // also covers tests that end early at a failed ASSERT.
    manager_.Release();
    if (started_) manager_.Stop();
  }
  std::string ServerSecurity() const {
    // The server's own certificate and key, with the test authority paired with its empty
    // revocation list.
    return Security(files_.server.certificate, files_.server.key,
                    testing::Pair(files_.ca.certificate, files_.ca_crl_empty));
  }
  // A context of a client holding `own` that trusts the test authority.
  Socket::ContextPtr ClientContext(const testing::PemPair& own) {
    // Uses the base class and not the module, so TlsManager does not pick up this client's
    // certificates in place of the server's. The vector keeps each client's manager until the
    // fixture is destroyed.
    client_certificates_.push_back(std::make_shared<CertificatesManagerBase>());
    testing::StartManager(*client_certificates_.back(),
                          Security(own.certificate, own.key,
                                   testing::Pair(files_.ca.certificate, files_.ca_crl_empty)));
    return client_certificates_.back()->GetContext();
  }
  // What the manager's Connect to `port` hands its callback.
  std::pair<std::shared_ptr<AsyncStream>, uint32_t> Open(uint16_t port) {
    // The callback refers to this local promise, which is valid because the function does not
    // return before the callback has set it.
    std::promise<std::pair<std::shared_ptr<AsyncStream>, uint32_t>> opened;
    // The returned stream is dropped: the one given to the callback is what the tests examine, and
    // with TLS on the two differ.
    manager_.Connect(Network::EndPoint(LoopbackText(port)),
                     [&](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
                       opened.set_value({stream, error.GetCode()});
                     });
    return opened.get_future().get();
  }
  // A plain engine socket connected to the manager.
  std::shared_ptr<TcpSocket> ConnectTcp() {
    auto socket = NewSocket();
    Awaited connected;
    socket->BeginConnect(Network::EndPoint(LoopbackText(port_)), connected.Get());
    // Waits for the TCP connection alone. With TLS on, the manager's handshake is still to come
    // and needs a client Socket on top of this one.
    EXPECT_EQ(connected.Wait().code, 0u);
    return socket;
  }

  TestCertificates files_;
  std::vector<std::shared_ptr<CertificatesManagerBase>> client_certificates_;
  uint16_t port_ = 0;
  bool started_ = false;
  // Declared before manager_, so it is destroyed after it: the connection manager asks for its
  // context whenever a connection is made.
  UniversalCertificatesManager certificates_;
  TestManager manager_;
};

TEST_F(ManagerTest, WithoutSecurityConnectionsStayPlainTcp) {
  StartManagers("");
  auto client = ConnectTcp();
  // Taken before Open is called below, so the first stream to arrive can be no other than the
  // server's end of client.
  const std::shared_ptr<AsyncStream> accepted = manager_.NextStream();
  ASSERT_NE(accepted, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TcpSocket>(accepted), nullptr);
  EXPECT_TRUE(NoDelayOf(accepted->GetHandle()));

  // The manager connects to its own listener, so one connection passes through both Connect and
  // OnIncomingConnection. Its accepted end is left in the list until Release.
  auto [stream, code] = Open(port_);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(std::dynamic_pointer_cast<TcpSocket>(stream), nullptr);
  EXPECT_TRUE(NoDelayOf(stream->GetHandle()));
}

// One key is empty and the other holds "no", and both must turn the option off, each for its own
// direction.
TEST_F(ManagerTest, NoDelayFollowsThePresenceKeys) {
  StartManagers(
      "", "<DisableIncomingTCPNoDelay/><DisableOutgoingTCPNoDelay>no</DisableOutgoingTCPNoDelay>");
  auto client = ConnectTcp();
  const std::shared_ptr<AsyncStream> accepted = manager_.NextStream();
  ASSERT_NE(accepted, nullptr);
  EXPECT_FALSE(NoDelayOf(accepted->GetHandle()));
  EXPECT_FALSE(NoDelayOf(Open(port_).first->GetHandle()));
}

// Checks both directions: a separate client against the accepting side with data sent across, then
// the manager's own Connect against its own listener.
TEST_F(ManagerTest, WithSecurityBothEndsSpeakTls) {
  StartManagers(ServerSecurity());
  // A client of its own: a TLS socket over a plain connection.
  auto client = std::make_shared<Socket>(ConnectTcp(), ClientContext(files_.client));
  Awaited handshake;
  client->BeginConnect(handshake.Get());
  EXPECT_EQ(handshake.Wait().code, 0u);
  const std::shared_ptr<AsyncStream> accepted = manager_.NextStream();
  ASSERT_NE(accepted, nullptr);
  // The type tells the cases apart: a Socket is the TLS stream, while a TcpSocket would mean the
  // connection was handed on unwrapped.
  ASSERT_NE(std::dynamic_pointer_cast<Socket>(accepted), nullptr);
  std::string text = "through TLS";
  Awaited sent, got;
  std::string received(text.size(), '\0');
  // The receive is started before the send, and its buffer has to stay in place until got
  // completes. Its size equals the text's length, so the whole text is expected.
  accepted->Receive(Network::MakeBuffers(MutableBuffer(received.data(), received.size())),
                    got.Get(), kNoDeadline);
  client->Send(Network::MakeBuffers(ConstBuffer(text.data(), text.size())), sent.Get(),
               kNoDeadline);
  EXPECT_EQ(got.Wait().code, 0u);
  EXPECT_EQ(received, text);

  // Opened connections too: to itself, with its own certificate.
  auto [stream, code] = Open(port_);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(std::dynamic_pointer_cast<Socket>(stream), nullptr);
  // The index has moved past the first client's stream, so this one is the accepted end of the
  // manager's own connection. The server's certificate has served both roles here.
  EXPECT_NE(manager_.NextStream(), nullptr);
}

// Type id, invoke id 7, value 41; answered by code 0, invoke id 7, answer 42.
const uint64_t kIncrementRequest[] = {Increment::kType, 7, 41};
// A 4-byte code, then two 8-byte numbers: 4 + 8 + 8 = 20. The request is three 8-byte numbers, 24
// bytes.
constexpr size_t kIncrementResponseSize = 20;

void ExpectIncremented(const char* response) {
  uint32_t code;
  uint64_t answer[2];
  std::memcpy(&code, response, sizeof(code));
  // Copied bytewise because the numbers start at offset 4, where a uint64_t need not be aligned.
  std::memcpy(answer, response + sizeof(code), sizeof(answer));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(answer[0], 7u);
  EXPECT_EQ(answer[1], 42u);
}

// Sends the request, its answer to be read into `response`.
void SendIncrement(AsyncStream& client, char* response, Awaited& sent, Awaited& got) {
  // Both calls return before they complete, so the caller keeps response, sent and got alive until
  // it has waited for them.
  client.Receive(Network::MakeBuffers(MutableBuffer(response, kIncrementResponseSize)), got.Get(),
                 kNoDeadline);
  client.Send(Network::MakeBuffers(ConstBuffer(kIncrementRequest, sizeof(kIncrementRequest))),
              sent.Get(), kNoDeadline);
}

TEST_F(ManagerTest, RequestAnsweredThroughTls) {
  // Serving mode and the acceptor are set up before StartManagers, which here also begins
  // accepting. A request arriving earlier would find neither.
  manager_.Serve();
  AddIncrementAcceptor();
  StartManagers(ServerSecurity());
  auto client = std::make_shared<Socket>(ConnectTcp(), ClientContext(files_.client));
  Awaited handshake;
  client->BeginConnect(handshake.Get());
  ASSERT_EQ(handshake.Wait().code, 0u);
  char response[kIncrementResponseSize] = {};
  Awaited sent, got;
  SendIncrement(*client, response, sent, got);
  EXPECT_EQ(sent.Wait().code, 0u);
  // An ASSERT, since the response bytes mean nothing unless the receive succeeded.
  ASSERT_EQ(got.Wait().code, 0u);
  ExpectIncremented(response);
}

// The acceptors of the modules after the manager come once it listens: a
// request sent that early waits for them instead of finding none.
TEST_F(ManagerTest, ARequestSentBeforeTheChainStartedWaitsForItsAcceptor) {
  manager_.Serve();
  StartManagers("", "", /*chain_started=*/false);
  // Connected through the listen backlog.
  auto client = ConnectTcp();
  char response[kIncrementResponseSize] = {};
  Awaited sent, got;
  SendIncrement(*client, response, sent, got);
  // Succeeds although nobody has accepted yet: the system completes the TCP connection for a
  // listening socket and buffers the 24 bytes.
  EXPECT_EQ(sent.Wait().code, 0u);
  // The order under test: the acceptor is added after the request was sent but before accepting
  // starts.
  AddIncrementAcceptor();
  manager_.OnChainStarted();
  ASSERT_EQ(got.Wait().code, 0u);
  ExpectIncremented(response);
}

TEST_F(ManagerTest, FailedHandshakesAndConnectsReachTheirHandlers) {
  StartManagers(ServerSecurity());
  // A client without certificate: its connection never reaches reading.
  auto client = std::make_shared<Socket>(ConnectTcp(), ClientContext({"", ""}));
  Awaited handshake;
  client->BeginConnect(handshake.Get());
  EXPECT_NE(handshake.Wait().code, 0u);
  // That nothing arrives can be shown just by waiting, so the patience is cut to one second
  // instead of the usual bound.
  EXPECT_EQ(manager_.NextStream(std::chrono::seconds(1)), nullptr);

  // A refused connect reaches the callback unwrapped.
  auto [stream, code] = Open(FreePort());
  // The connect itself fails, so OnConnected returns before wrapping. The callback gets this code
  // with the plain socket, although TLS is on.
  EXPECT_EQ(code, 0x9800DEu);
  EXPECT_NE(std::dynamic_pointer_cast<TcpSocket>(stream), nullptr);
}

TEST_F(ManagerTest, StopEndsAStalledHandshakeAtOnce) {
  StartManagers(ServerSecurity());
  // Connected, but never says hello.
  auto silent = ConnectTcp();
  // Gives the manager time to accept the connection and begin its handshake, so that Stop meets a
  // handshake in progress.
  std::this_thread::sleep_for(milliseconds(100));
  const auto begin = std::chrono::steady_clock::now();
  manager_.Stop();
  // The test has stopped the manager itself, so the destructor must not do it again.
  started_ = false;
  // The configured request timeout is 30 minutes, so finishing within this bound means that Stop
  // ended the handshake and did not wait for it to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, Vardent::testing::kWaitBound);
  // The handshake ended with an error, so the connection must not have got as far as StartReading.
  EXPECT_EQ(manager_.Arrived(), 0u);
}

TEST_F(ManagerTest, StopShutsReadConnectionsAndRefusesNewSockets) {
  StartManagers("");
  auto client = ConnectTcp();
  ASSERT_NE(manager_.NextStream(), nullptr);
  // Gives up the reference that the list still holds to the accepted stream, since Stop waits for
  // connections in use.
  manager_.Release();
  manager_.Stop();
  started_ = false;
  // After Stop a new socket is refused by an exception, with a code and text that callers can tell
  // from a network failure.
  const Error error = ErrorOf([&] { manager_.CreateSocket(); });
  EXPECT_EQ(error.GetCode(), 0x980009u);
  EXPECT_TRUE(ErrorToText(error).find("Connection manager stopped.") != std::string::npos);
}

}  // namespace
}  // namespace Vardent::Ssl
