// Stream and long requests on connections of their own, against a scripted
// loopback peer: reuse of released connections, expiry, shutdown and the
// long request's stored error.
#include "connection_manager/stream_request_supervisor.h"

#include <gtest/gtest.h>

#include "connection_manager/client_transport_test_util.h"

namespace Vardent::testing {
namespace {

// On the wire: the client sends its u64 type; the server answers with a u32
// result code and, after the (empty) stream phase, a u32 post-stream result
// code. Nothing else travels.
class Transfer : public StreamRequest {
 public:
  // The stream function ends its task at once, so the stream phase moves no bytes and the second
  // result code follows the first directly.
  Transfer() {
    SetStreamFunction([](const std::shared_ptr<StreamTask>& task) { task->Finish(Success()); });
  }
  uint64_t GetType() override { return kType; }
  bool WriteRequestHeader(RequestTaskBase& task) override {
    // std::tie makes a tuple of references, so the value is a member that lives as long as the
    // request, not a local that would be gone when this returns.
    task.Write(std::tie(type_));
    return true;
  }
  bool ReadRequestHeader(RequestTaskBase&) override { return true; }
  bool WriteResponseHeader(RequestTaskBase&) override { return true; }
  bool Succeeded() override { return GetResult() == 0; }

  static constexpr uint64_t kType = 0x77;

 private:
  uint64_t type_ = kType;
};

// Reads one Transfer request on `fd` and answers it with `code`.
void Serve(int fd, uint32_t code = 0) {
  // This waits for the client's whole 8-byte type first. A short read is recorded without
  // returning, so the answer still goes out.
  EXPECT_EQ(RawPeer::Read(fd, 8).size(), 8u);
  // Code 0 needs 8 bytes, the result code and the post-stream code, both zero. Any other code ends
  // the exchange after its own 4 bytes: code 5 sends only 05 00 00 00 on a little-endian machine.
  std::string answer(code == 0 ? 8 : 4, '\0');
  std::memcpy(answer.data(), &code, 4);
  RawPeer::WriteAll(fd, answer);
}

class StreamRequestSupervisorTest : public ClientTransportTest {
 protected:
  using StreamSupervisor = StreamRequestSupervisor<StreamRequestDispatcher>;
  using LongSupervisor = StreamRequestSupervisor<LongRequestExecutor>;

  // Closes the idle connections while the members and the base's manager_ still exist. One test
  // has already shut streams_ down by then, so Shutdown must accept a second call.
  ~StreamRequestSupervisorTest() override {
    streams_->Shutdown(Network::testing::TestError());
    longs_->Shutdown(Network::testing::TestError());
  }

  // Declared ahead of the supervisors because their initializers ask it for the end point, and
  // members are initialized in declaration order.
  RawPeer peer_;
  Outcomes outcomes_;
  // Owned by shared_ptr because the supervisor calls shared_from_this. It keeps a plain pointer to
  // manager_, which as a base class member outlives it.
  std::shared_ptr<StreamSupervisor> streams_ =
      std::make_shared<StreamSupervisor>(peer_.GetEndPoint(), &manager_);
  std::shared_ptr<LongSupervisor> longs_ =
      std::make_shared<LongSupervisor>(peer_.GetEndPoint(), &manager_);
};

TEST_F(StreamRequestSupervisorTest, ConcurrentRequestsUseTwoConnectionsAndAThirdReusesOne) {
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(1));
  // Issued before the first request is answered, so no released connection exists yet and a second
  // one has to be opened.
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(2));
  // The accept order need not match the request ids. Both connections get the same answer, so the
  // pairing does not matter.
  const int first = peer_.Accept();
  const int second = peer_.Accept();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Serve(first);
  Serve(second);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(1), 0u) << outcomes_.Text(1);
  EXPECT_EQ(outcomes_.Code(2), 0u) << outcomes_.Text(2);
  // The outcome and the return to the idle set are separate steps, so the count is polled. Without
  // this wait the third request could find nothing to reuse.
  ASSERT_TRUE(Eventually([&] { return streams_->GetIdleCount() == 2; }));

  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(3));
  pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  // Either idle connection may be picked, since they sit in an unordered set. A result of exactly
  // 1 shows that one of them, and not both, received the request.
  ASSERT_EQ(poll(entries, 2, static_cast<int>(kWaitBound.count())), 1);
  Serve(entries[0].revents != 0 ? first : second);
  ASSERT_TRUE(outcomes_.Wait(3));
  EXPECT_EQ(outcomes_.Code(3), 0u);
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
}

TEST_F(StreamRequestSupervisorTest, ResultCodeReleasesTheConnection) {
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(1));
  const int fd = peer_.Accept();
  // A nonzero result code is a complete answer and not a broken connection: nothing is left
  // unread, so the connection can serve another request.
  Serve(fd, 5);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(1), 5u);
  EXPECT_TRUE(Eventually([&] { return streams_->GetIdleCount() == 1; }));
}

TEST_F(StreamRequestSupervisorTest, ReleasedConnectionExpires) {
  // Set before the request runs, because the expiry time is computed from this value at the moment
  // the connection is released.
  SetKeepConnectionTime(std::chrono::milliseconds(200));
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(1));
  const int fd = peer_.Accept();
  Serve(fd);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_TRUE(RawPeer::Closed(fd));
  EXPECT_TRUE(Eventually([&] { return streams_->GetIdleCount() == 0; }));
  // With the idle set empty, this request has to open a new connection, which the next Accept
  // picks up.
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(2));
  const int again = peer_.Accept();
  ASSERT_GE(again, 0);
  Serve(again);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(2), 0u);
}

TEST_F(StreamRequestSupervisorTest, PeerClosingMidExchangeFailsTheRequestOnce) {
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(1));
  const int fd = peer_.Accept();
  // Taking the request off the wire first means the peer closes while the client is owed an
  // answer, not before it has sent anything.
  RawPeer::Read(fd, 8);
  shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(1), 0x980190u) << outcomes_.Text(1);
  EXPECT_EQ(streams_->GetIdleCount(), 0u);
}

TEST_F(StreamRequestSupervisorTest, AfterShutdownRequestsAreRefusedAndIdleConnectionsClosed) {
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(1));
  const int fd = peer_.Accept();
  Serve(fd);
  ASSERT_TRUE(outcomes_.Wait(1));
  ASSERT_TRUE(Eventually([&] { return streams_->GetIdleCount() == 1; }));
  streams_->Shutdown(Network::testing::TestError(0x980009));
  EXPECT_TRUE(RawPeer::Closed(fd));
  streams_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(2));
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(2), 0x980009u);
  // The text is checked too, because the reason given to Shutdown above carries the same code,
  // 0x980009, and the code alone could not tell the two apart.
  EXPECT_NE(outcomes_.Text(2).find("Shutting down"), std::string::npos);
  // The other kind is refused by each variant.
  streams_->ExecuteRequest(std::make_shared<LongRequest>(), outcomes_.Make(3));
  // Unlike streams_, longs_ has not been shut down, yet both give 0x98001F: a request of the wrong
  // kind gets that code whether or not the supervisor still accepts work.
  longs_->ExecuteRequest(std::make_shared<Transfer>(), outcomes_.Make(4));
  ASSERT_TRUE(outcomes_.Wait(4));
  EXPECT_EQ(outcomes_.Code(3), 0x98001Fu);
  EXPECT_EQ(outcomes_.Code(4), 0x98001Fu);
}

TEST_F(StreamRequestSupervisorTest, LongRequestRunsOnItsConnectionAndReleasesIt) {
  for (int id = 1; id <= 2; ++id) {
    auto request = std::make_shared<LongRequest>();
    // The handler is stored inside the request, so it captures a plain pointer; a shared_ptr would
    // make the request own itself. The local `request` keeps it alive until the outcome arrives.
    request->SetHandler([raw = request.get()](RequestCompletion completion) {
      EXPECT_NE(raw->GetConnection(), nullptr);
      raw->Release();
      completion(Success());
    });
    // The parameter is an rvalue reference, so a temporary copy is handed over and `request` keeps
    // its own ownership.
    longs_->ExecuteRequest(std::shared_ptr<LongRequest>(request), outcomes_.Make(id));
    // Only the first pass accepts a connection. The second has to run on the released one, and the
    // Pending check after the loop would reveal a new one.
    if (id == 1) {
      ASSERT_GE(peer_.Accept(), 0);
    }
    ASSERT_TRUE(outcomes_.Wait(static_cast<size_t>(id)));
    EXPECT_EQ(outcomes_.Code(id), 0u);
    ASSERT_TRUE(Eventually([&] { return longs_->GetIdleCount() == 1; }));
  }
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
}

TEST_F(StreamRequestSupervisorTest, LongRequestStoredError) {
  const Error cancelled = Network::testing::TestError(0x980555);
  auto request = std::make_shared<LongRequest>();
  request->SetError(cancelled);
  // At connect time: thrown to the caller, nothing connects.
  try {
    longs_->ExecuteRequest(std::shared_ptr<LongRequest>(request), outcomes_.Make(1));
    ADD_FAILURE() << "not thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980555u);
  }
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
  // At execution: delivered to the completion.
  request->Execute([] { ADD_FAILURE() << "released"; }, outcomes_.Make(2));
  // Wait takes a number of outcomes, not an id. One is enough here because the first completion
  // was never called: its error was thrown instead.
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(2), 0x980555u);
}

}  // namespace
}  // namespace Vardent::testing
