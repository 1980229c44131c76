// The wire client against a scripted loopback peer: requests leave as the
// tables lay them out, and answers in any order and any split are read by
// the layout of their request.
#include "tools/mds_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/wait_test_util.h"

namespace Vardent::Tools {
namespace {

// Accepts one connection, reads `expect` bytes, then writes `answer` one
// byte at a time and closes.
class ScriptedPeer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // for Port(). Listening begins before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not run yet.
  ScriptedPeer(size_t expect, std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this, expect, answer = std::move(answer)] {
      const int peer = accept(listener_, nullptr, nullptr);
      // A client that sends fewer than `expect` bytes ends the read loop after 5 seconds without
      // data, so the join cannot wait on recv forever.
      timeval limit{5, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      char byte;
      while (received_.size() < expect && recv(peer, &byte, 1, 0) == 1) received_.push_back(byte);
      // Single-byte sends make the client piece together every field from partial reads.
      // MSG_NOSIGNAL turns a connection the client has already closed into a failed send, where
      // SIGPIPE would end the test process.
      for (char c : answer) send(peer, &c, 1, MSG_NOSIGNAL);
      close(peer);
    });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  // What the client sent; read after the peer is done.
  std::string Received() {
    // The join orders the thread's writes to received_ before this read. It also limits the method
    // to one call per peer, since joining a second time throws; the destructor checks joinable()
    // for the same reason.
    thread_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(MdsWire, PipelinedRequestsAndAnswersInAnyOrder) {
  const FileInfo info{1, 2, 3, 4, 5, 6, 7, 8};
  WireBytes infoBytes;
  info.Put(infoBytes);
  ASSERT_EQ(infoBytes.Size(), 39u);
  WireBytes old;
  info.PutOld(old);
  ASSERT_EQ(old.Size(), 30u);

  const std::string create = Fields::ExtendedOpenCreate("p", kCreate, kNoLock, 9, 0, 3, 2, 2, 4096);
  // Each request is an 8-byte id, an 8-byte invoke id counted from 1 and then its fields, with no
  // total length; GetState has none and ends after 16 bytes.
  const std::string request = WireBytes()
                                  .U64(Id::kExtendedOpenCreate)
                                  .U64(1)
                                  .Raw(create)
                                  .U64(Id::kGetFilesInfoList)
                                  .U64(2)
                                  .Str("d/")
                                  .U64(Id::kGetState)
                                  .U64(3)
                                  .Get();
  // The third answered first, the first failed, the list last.
  const std::string lists =
      WireBytes().U32(2).Str("a").Append(infoBytes).Str("b").Append(infoBytes).Get();
  // An answer is a 4-byte code, the 8-byte invoke id and, on success, the fields. The failed one
  // is just those 12 bytes, so a client that expected create fields after it would swallow the
  // start of the list.
  const std::string answer =
      WireBytes().U32(0).U64(3).U8(4).U32(0x980028).U64(1).U32(0).U64(2).Raw(lists).Get();
  // Waiting for the whole request means that no answer leaves before all three calls are in
  // flight.
  ScriptedPeer peer(request.size(), answer);
  Connection client(peer.Port(), Vardent::testing::kWaitBound);
  EXPECT_EQ(client.Send(Id::kExtendedOpenCreate, create), 1u);
  EXPECT_EQ(client.Send(Id::kGetFilesInfoList, Fields::Path("d/")), 2u);
  EXPECT_EQ(client.Send(Id::kGetState, ""), 3u);
  EXPECT_EQ(client.InFlight(), 3u);

  const Response state = client.Receive();
  EXPECT_EQ(state.invoke, 3u);
  EXPECT_EQ(state.fields, std::string(1, '\4'));
  const Response failed = client.Receive();
  EXPECT_EQ(failed.invoke, 1u);
  EXPECT_EQ(failed.code, 0x980028u);
  EXPECT_EQ(failed.fields, "");
  const Response listed = client.Receive();
  EXPECT_EQ(listed.fields, lists);
  const auto names = WireReader(listed.fields).NameInfos();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("b"), info);
  EXPECT_FALSE(client.TryReceive().has_value());  // closed between answers
  EXPECT_EQ(peer.Received(), request);
  // "abc" then uint16 258.
  EXPECT_EQ(WireBytes().Str("abc").U16(258).Get(), std::string("\3\0\0\0abc\2\1", 9));
}

TEST(MdsWire, ShortOrStrayAnswersFail) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // An answer's header takes 12 bytes and the first case stops after 8. The second keeps 15, which
  // is the header and three of the four length bytes of the string. The third is a complete
  // header, but the only request sent has invoke id 1, not 7.
  const Case cases[] = {
      {"cut in the header", WireBytes().U32(0).U32(1).Get()},
      {"cut in a field", WireBytes().U32(0).U64(1).Str("partial").Get().substr(0, 15)},
      {"unknown invoke id", WireBytes().U32(0).U64(7).Get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A request without fields is 16 bytes, its id and its invoke id.
    ScriptedPeer peer(16, c.answer);
    Connection client(peer.Port(), Vardent::testing::kWaitBound);
    client.Send(Id::kGetMaster, "");
    EXPECT_THROW(client.Receive(), std::runtime_error);
  }
}

}  // namespace
}  // namespace Vardent::Tools
