// The datagram socket over loopback: senders, datagram sizes, empty buffers and shutdown.
#include "network/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "network/socket_test_util.h"

namespace Vardent::Network {
namespace {

using testing::Awaited;
using testing::LocalOf;
using testing::Loopback;
using testing::Outcome;
using testing::SocketTest;
using testing::TestError;

// Runs receives against real loopback sockets, over IPv4 and IPv6 for the size rule and over IPv4
// for the rest. A test binds a socket, hands ReceiveFrom a buffer, a sender address and the
// completion of an Awaited, and then waits for the outcome that datagrams, an empty buffer or
// Shutdown bring about. The completion runs on another thread, so the buffer, the sender and the
// Awaited have to outlive it.
class UdpSocketTest : public SocketTest {
 protected:
  std::shared_ptr<UdpSocket> Bound(int family) {
    auto socket = std::make_shared<UdpSocket>(family);
    socket->Bind(Loopback(family));
    return socket;
  }
};

// A datagram from a fresh socket of the family; its sender address.
std::string SendFrom(int family, const EndPoint& to, const std::string& bytes) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  // Bound before sending: an unbound socket would be given only a port, and the address read back
  // below would be the wildcard one, not the loopback address the receiver sees.
  const EndPoint any = Loopback(family);
  EXPECT_EQ(bind(fd, any.GetData(), any.GetLength()), 0);
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, to.GetData(), to.GetLength()),
            static_cast<ssize_t>(bytes.size()));
  const std::string sender = LocalOf(fd).ToString();
  close(fd);
  return sender;
}

TEST_F(UdpSocketTest, OnlyADatagramOfTheBuffersSizeCompletesTheReceive) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    auto socket = Bound(family);
    const EndPoint address = LocalOf(socket->GetHandle());
    char id[8] = {};
    EndPoint sender;
    Awaited received;
    socket->ReceiveFrom(MutableBuffer(id, sizeof(id)), &sender, received.Get());
    // Short, long and empty datagrams are dropped, never joined.
    SendFrom(family, address, "abc");
    SendFrom(family, address, "0123456789AB");
    SendFrom(family, address, "");
    // The 3 bytes of "abc" and these 5 make 8, the buffer's size, so a receive that joined
    // datagrams would complete here.
    SendFrom(family, address, "defgh");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(received.Done());
    const std::string from = SendFrom(family, address, "REGISTER");
    const Outcome outcome = received.Wait();
    EXPECT_EQ(outcome.code, 0u) << outcome.text;
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(std::string(id, sizeof(id)), "REGISTER");
    EXPECT_EQ(sender.ToString(), from);

    // A datagram already waiting is taken by the first attempt.
    const std::string again = SendFrom(family, address, "12345678");
    Awaited queued;
    socket->ReceiveFrom(MutableBuffer(id, sizeof(id)), &sender, queued.Get());
    EXPECT_EQ(queued.Wait().code, 0u);
    EXPECT_EQ(std::string(id, sizeof(id)), "12345678");
    EXPECT_EQ(sender.ToString(), again);
  }
}

TEST_F(UdpSocketTest, EmptyBufferCompletesAtOnce) {
  auto socket = Bound(AF_INET);
  EndPoint sender;
  Awaited received;
  socket->ReceiveFrom(MutableBuffer(), &sender, received.Get());
  const Outcome outcome = received.Wait();
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  // TryReceive returns on size 0 before it sets the sender's length or calls recvfrom, so the
  // address stays empty.
  EXPECT_TRUE(sender.Empty());
}

TEST_F(UdpSocketTest, ShutdownEndsThePendingReceiveOnce) {
  auto socket = Bound(AF_INET);
  char id[8];
  EndPoint sender;
  Awaited received;
  socket->ReceiveFrom(MutableBuffer(id, sizeof(id)), &sender, received.Get());
  socket->Shutdown(TestError());
  EXPECT_EQ(received.Wait().code, TestError().GetCode());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second call would fail the test

  // The temporary has no shared_ptr owner, so shared_from_this throws while the operation is being
  // built and nothing reaches the multiplexer.
  EXPECT_THROW(UdpSocket(AF_INET).ReceiveFrom(MutableBuffer(), &sender, [](const Error&) {}),
               std::bad_weak_ptr);
}

}  // namespace
}  // namespace Vardent::Network
