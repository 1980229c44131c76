// The short-request supervisor against a scripted loopback peer: each
// scenario checks every completion's outcome (exactly once), the connects
// the peer saw and the final state.
#include "connection_manager/short_request_supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "connection_manager/client_transport_test_util.h"

namespace Vardent::testing {
namespace {

using State = ShortRequestSupervisor::State;

// Whether the peer's end has bytes to read now.
bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

class ShortRequestSupervisorTest : public ClientTransportTest {
 protected:
  ~ShortRequestSupervisorTest() override {
    if (supervisor_ != nullptr) supervisor_->Shutdown(Network::testing::TestError());
    supervisor_.reset();
  }

  void Submit(int id, uint64_t value) {
    auto request = std::make_shared<Echo>(value);
    requests_[id] = request;
    supervisor_->ExecuteRequest(request, outcomes_.Make(id));
  }
  uint64_t AnswerOf(int id) { return requests_[id]->answer; }

  RawPeer peer_;
  std::shared_ptr<ShortRequestSupervisor> supervisor_ =
      ShortRequestSupervisor::Create(peer_.GetEndPoint(), &manager_);
  Outcomes outcomes_;
  std::map<int, std::shared_ptr<Echo>> requests_;
};

TEST_F(ShortRequestSupervisorTest, RequestsWhileConnectingGoInOrderAndAnswersMatchByInvokeId) {
  Submit(1, 10);
  Submit(2, 20);
  const int fd = peer_.Accept();
  ASSERT_GE(fd, 0);
  const RawPeer::Request first = RawPeer::ReadEcho(fd);
  const RawPeer::Request second = RawPeer::ReadEcho(fd);
  EXPECT_EQ(first.type, 0x42u);
  EXPECT_EQ(first.value, 10u);
  EXPECT_EQ(second.value, 20u);
  EXPECT_LT(first.invoke, second.invoke);
  RawPeer::Answer(fd, 0, second.invoke, 200);
  RawPeer::Answer(fd, 0, first.invoke, 100);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(1), 0u);
  EXPECT_EQ(outcomes_.Code(2), 0u);
  EXPECT_EQ(AnswerOf(1), 100u);
  EXPECT_EQ(AnswerOf(2), 200u);
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
}

TEST_F(ShortRequestSupervisorTest, ResultCodeFailsOnlyItsRequestAndKeepsTheConnection) {
  Submit(1, 1);
  Submit(2, 2);
  const int fd = peer_.Accept();
  const RawPeer::Request first = RawPeer::ReadEcho(fd);
  const RawPeer::Request second = RawPeer::ReadEcho(fd);
  RawPeer::Answer(fd, 5, first.invoke, 0);
  RawPeer::Answer(fd, 0, second.invoke, 4);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(1), 5u);
  EXPECT_NE(outcomes_.Text(1).find("Request result error."), std::string::npos);
  EXPECT_EQ(outcomes_.Code(2), 0u);
  EXPECT_EQ(AnswerOf(2), 4u);
  Submit(3, 3);
  const RawPeer::Request third = RawPeer::ReadEcho(fd);
  EXPECT_EQ(third.value, 3u);
  RawPeer::Answer(fd, 0, third.invoke, 6);
  ASSERT_TRUE(outcomes_.Wait(3));
  EXPECT_EQ(outcomes_.Code(3), 0u);
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
}

TEST_F(ShortRequestSupervisorTest, UnknownInvokeIdFailsPendingAndCarriesQueuedToNewConnection) {
  Submit(1, 1);
  const int fd = peer_.Accept();
  const RawPeer::Request first = RawPeer::ReadEcho(fd);
  // Queued behind the first while its answer is awaited; written at once,
  // so it is pending too.
  Submit(2, 2);
  const RawPeer::Request second = RawPeer::ReadEcho(fd);
  ASSERT_EQ(second.value, 2u);
  RawPeer::Answer(fd, 0, second.invoke + 1000, 0);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(1), 0x980191u);
  EXPECT_NE(outcomes_.Text(1).find("Unknown invoke id received."), std::string::npos);
  EXPECT_EQ(outcomes_.Code(2), 0x980191u);
  EXPECT_TRUE(RawPeer::Closed(fd));
  // The reconnect starts even with nothing queued; a request then uses it.
  const int again = peer_.Accept();
  ASSERT_GE(again, 0);
  Submit(3, 3);
  const RawPeer::Request third = RawPeer::ReadEcho(again);
  EXPECT_EQ(third.value, 3u);
  EXPECT_GT(third.invoke, first.invoke);
  RawPeer::Answer(again, 0, third.invoke, 6);
  ASSERT_TRUE(outcomes_.Wait(3));
  EXPECT_EQ(AnswerOf(3), 6u);
}

// Large enough that its write cannot finish while the peer reads nothing,
// so the requests behind it stay queued.
class Blob : public BasicRequestT<0x43> {
 public:
  Blob() : payload(8 << 20, 'x') {}
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(payload)); }
  std::string payload;
};

TEST_F(ShortRequestSupervisorTest, QueuedRequestsMoveToTheNewConnectionInOrder) {
  supervisor_->ExecuteRequest(std::make_shared<Blob>(), outcomes_.Make(1));
  const int fd = peer_.Accept();
  ASSERT_GE(fd, 0);
  for (int id = 2; id <= 4; ++id) Submit(id, static_cast<uint64_t>(id));
  RawPeer::Answer(fd, 0, 999999999, 0);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(1), 0x980191u) << outcomes_.Text(1);
  const int again = peer_.Accept();
  ASSERT_GE(again, 0);
  for (int id = 2; id <= 4; ++id) {
    const RawPeer::Request request = RawPeer::ReadEcho(again);
    EXPECT_EQ(request.value, static_cast<uint64_t>(id));
    RawPeer::Answer(again, 0, request.invoke, request.value * 2);
  }
  ASSERT_TRUE(outcomes_.Wait(4));
  for (int id = 2; id <= 4; ++id) EXPECT_EQ(AnswerOf(id), static_cast<uint64_t>(id) * 2);
}

TEST_F(ShortRequestSupervisorTest, AnswersWithFieldsAreMatchedWhetherBufferedOrSplit) {
  // Six answers with fields in one write are read in one run; then one
  // whose field arrives in two writes waits for the rest, between a failure
  // code and answers that follow it in the same write; the last one's
  // header arrives in two writes.
  for (int id = 1; id <= 10; ++id) Submit(id, static_cast<uint64_t>(id));
  const int fd = peer_.Accept();
  ASSERT_GE(fd, 0);
  std::map<uint64_t, uint64_t> invoke_of;  // value -> invoke id
  for (int id = 1; id <= 10; ++id) {
    const RawPeer::Request request = RawPeer::ReadEcho(fd);
    ASSERT_EQ(request.value, static_cast<uint64_t>(id));
    invoke_of[request.value] = request.invoke;
  }
  std::string together;
  auto answer = [&invoke_of](uint64_t value, uint32_t code = 0) {
    std::string bytes(12 + (code == 0 ? 8 : 0), '\0');
    const uint64_t doubled = value * 2;
    std::memcpy(bytes.data(), &code, 4);
    std::memcpy(bytes.data() + 4, &invoke_of[value], 8);
    if (code == 0) std::memcpy(bytes.data() + 12, &doubled, 8);
    return bytes;
  };
  for (uint64_t value : {6, 5, 4, 3, 2, 1}) together += answer(value);
  RawPeer::WriteAll(fd, together);
  ASSERT_TRUE(outcomes_.Wait(6));
  const std::string split = answer(8);
  RawPeer::WriteAll(fd, answer(7, 9) + split.substr(0, 15));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string last = answer(9);
  RawPeer::WriteAll(fd, split.substr(15) + answer(10) + last.substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RawPeer::WriteAll(fd, last.substr(5));
  ASSERT_TRUE(outcomes_.Wait(10));
  for (int id = 1; id <= 10; ++id) {
    SCOPED_TRACE(id);
    if (id == 7) {
      EXPECT_EQ(outcomes_.Code(id), 9u);
      continue;
    }
    EXPECT_EQ(outcomes_.Code(id), 0u);
    EXPECT_EQ(AnswerOf(id), static_cast<uint64_t>(id) * 2);
  }
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
}

TEST_F(ShortRequestSupervisorTest, RequestsJoiningALoneOneWhoseAnswerIsAwaitedAreAllMatched) {
  // The lone request's answer is awaited when three more leave; its header
  // then comes whole or split, ahead of theirs.
  const int fd = [&] {
    Submit(0, 0);
    const int accepted = peer_.Accept();
    RawPeer::Answer(accepted, 0, RawPeer::ReadEcho(accepted).invoke, 0);
    return accepted;
  }();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(outcomes_.Wait(1));
  int next = 1;
  for (const size_t first_bytes : {size_t{20}, size_t{5}}) {
    SCOPED_TRACE(first_bytes);
    ASSERT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
    const int lone = next;
    Submit(lone, lone);
    const RawPeer::Request lone_request = RawPeer::ReadEcho(fd);
    std::vector<uint64_t> joined;
    for (int id = lone + 1; id <= lone + 3; ++id) Submit(id, id);
    for (int id = lone + 1; id <= lone + 3; ++id) joined.push_back(RawPeer::ReadEcho(fd).invoke);
    std::string answers(20, '\0');
    const uint64_t lone_value = 2 * lone;
    std::memcpy(answers.data() + 4, &lone_request.invoke, 8);
    std::memcpy(answers.data() + 12, &lone_value, 8);
    for (size_t i = 0; i < joined.size(); ++i) {
      std::string answer(20, '\0');
      const uint64_t value = 2 * (lone + 1 + i);
      std::memcpy(answer.data() + 4, &joined[i], 8);
      std::memcpy(answer.data() + 12, &value, 8);
      answers += answer;
    }
    RawPeer::WriteAll(fd, answers.substr(0, first_bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawPeer::WriteAll(fd, answers.substr(first_bytes));
    next = lone + 4;
    ASSERT_TRUE(outcomes_.Wait(next));
    for (int id = lone; id < next; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(outcomes_.Code(id), 0u);
      EXPECT_EQ(AnswerOf(id), 2u * id);
    }
  }
}

TEST_F(ShortRequestSupervisorTest, WritesBeyondTheSocketBuffersKeepTheOrder) {
  // Far more than loopback's socket buffers hold (at most 4 MiB sent and
  // the receiver's first window) while the peer reads nothing: the first
  // batches leave on the writing thread, the rest wait for room; the peer
  // still gets every request once, in order.
  constexpr int kRequests = 300000;
  // So many requests take a sanitized build (its allocator above all) far
  // longer than the usual event, on a loaded machine over a minute: the
  // connection's timeout and the waits are bounded in proportion.
  constexpr std::chrono::milliseconds kBound = 4 * kWaitBound;
  Network::AsyncStream::SetDefaultTimeout(kBound);
  for (int id = 0; id < kRequests; ++id) Submit(id, static_cast<uint64_t>(id));
  const int fd = peer_.Accept();
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string bytes = RawPeer::Read(fd, kRequests * kEchoRequestSize, kBound);
  ASSERT_EQ(bytes.size(), kRequests * kEchoRequestSize);
  std::string answers;
  std::set<uint64_t> invokes;
  for (int id = 0; id < kRequests; ++id) {
    uint64_t invoke = 0;
    uint64_t value = 0;
    std::memcpy(&invoke, bytes.data() + id * kEchoRequestSize + 8, 8);
    std::memcpy(&value, bytes.data() + id * kEchoRequestSize + 16, 8);
    ASSERT_EQ(value, static_cast<uint64_t>(id));
    invokes.insert(invoke);
    const uint32_t code = 0;
    const uint64_t answer = value * 2;
    answers.append(reinterpret_cast<const char*>(&code), 4);
    answers.append(reinterpret_cast<const char*>(&invoke), 8);
    answers.append(reinterpret_cast<const char*>(&answer), 8);
  }
  EXPECT_EQ(invokes.size(), static_cast<size_t>(kRequests));
  RawPeer::WriteAll(fd, answers);
  ASSERT_TRUE(outcomes_.Wait(kRequests, kBound));
  for (int id = 0; id < kRequests; ++id) {
    ASSERT_EQ(outcomes_.Code(id), 0u) << id;
    ASSERT_EQ(AnswerOf(id), static_cast<uint64_t>(id) * 2) << id;
  }
}

TEST_F(ShortRequestSupervisorTest, PeerClosingMidResponseFailsPendingAndReconnects) {
  struct Case {
    const char* name;
    size_t header_bytes;  // of the 12 header bytes, before the close
    size_t answer_bytes;  // of the 8 value bytes, after a whole header
  };
  for (const Case& c : {Case{"before the header", 0, 0}, Case{"in the header", 5, 0},
                        Case{"after the header", 12, 0}, Case{"in the values", 12, 3}}) {
    SCOPED_TRACE(c.name);
    Outcomes outcomes;
    auto request = std::make_shared<Echo>(7);
    supervisor_->ExecuteRequest(request, outcomes.Make(1));
    const int fd = peer_.Accept();
    ASSERT_GE(fd, 0);
    const RawPeer::Request got = RawPeer::ReadEcho(fd);
    if (c.header_bytes == 12) {
      RawPeer::Answer(fd, 0, got.invoke, 77, c.answer_bytes);
    } else {
      std::string header(12, '\0');
      std::memcpy(header.data() + 4, &got.invoke, 8);
      RawPeer::WriteAll(fd, header.substr(0, c.header_bytes));
    }
    shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(outcomes.Wait(1));
    EXPECT_EQ(outcomes.Code(1), 0x980190u) << outcomes.Text(1);
    // A new connect follows at once.
    const int again = peer_.Accept();
    EXPECT_GE(again, 0);
    EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
    shutdown(again, SHUT_RDWR);
    EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kDisconnected; }));
  }
}

TEST_F(ShortRequestSupervisorTest, StallPastRequestTimeoutFailsAndReconnects) {
  Network::AsyncStream::SetDefaultTimeout(std::chrono::milliseconds(300));
  Submit(1, 1);
  const int fd = peer_.Accept();
  RawPeer::ReadEcho(fd);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(1), 0x980192u) << outcomes_.Text(1);
  EXPECT_GE(peer_.Accept(), 0);
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
}

TEST_F(ShortRequestSupervisorTest, IdleConnectionIsReusedThenExpires) {
  // Long enough that a loaded machine reuses the connection before it expires.
  SetKeepConnectionTime(kWaitBound / 20);
  Submit(1, 1);
  const int fd = peer_.Accept();
  RawPeer::Answer(fd, 0, RawPeer::ReadEcho(fd).invoke, 2);
  ASSERT_TRUE(outcomes_.Wait(1));
  ASSERT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
  Submit(2, 2);
  RawPeer::Answer(fd, 0, RawPeer::ReadEcho(fd).invoke, 4);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(AnswerOf(2), 4u);
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(0)));
  // Expiry: the client closes, the state returns to disconnected.
  EXPECT_TRUE(RawPeer::Closed(fd));
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kDisconnected; }));
  Submit(3, 3);
  const int again = peer_.Accept();
  ASSERT_GE(again, 0);
  RawPeer::Answer(again, 0, RawPeer::ReadEcho(again).invoke, 6);
  ASSERT_TRUE(outcomes_.Wait(3));
  EXPECT_EQ(outcomes_.Code(3), 0u);
}

// Requests handed over from a lock-free thread leave from it when its scope
// ends, in order on the same connection, whether that connection was idle
// or busy with an answer awaited.
TEST_F(ShortRequestSupervisorTest, RequestsFromALockFreeThreadLeaveInOrderWhenItsScopeEnds) {
  Submit(1, 1);
  const int fd = peer_.Accept();
  RawPeer::Answer(fd, 0, RawPeer::ReadEcho(fd).invoke, 2);
  ASSERT_TRUE(outcomes_.Wait(1));
  ASSERT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
  {
    LockFreeSender lock_free;
    for (int id = 2; id <= 4; ++id) Submit(id, id);
    EXPECT_FALSE(Readable(fd));
  }
  for (uint64_t value = 2; value <= 4; ++value) {
    const RawPeer::Request request = RawPeer::ReadEcho(fd);
    EXPECT_EQ(request.value, value);
    RawPeer::Answer(fd, 0, request.invoke, 10 * value);
  }
  ASSERT_TRUE(outcomes_.Wait(4));
  ASSERT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
  // Busy: the answer to 5 is awaited while 6 and 7 are handed over.
  Submit(5, 5);
  const RawPeer::Request fifth = RawPeer::ReadEcho(fd);
  EXPECT_EQ(fifth.value, 5u);
  {
    LockFreeSender lock_free;
    for (int id = 6; id <= 7; ++id) Submit(id, id);
    EXPECT_FALSE(Readable(fd));
  }
  RawPeer::Answer(fd, 0, fifth.invoke, 50);
  for (uint64_t value = 6; value <= 7; ++value) {
    const RawPeer::Request request = RawPeer::ReadEcho(fd);
    EXPECT_EQ(request.value, value);
    RawPeer::Answer(fd, 0, request.invoke, 10 * value);
  }
  ASSERT_TRUE(outcomes_.Wait(7));
  for (int id = 2; id <= 7; ++id) {
    EXPECT_EQ(outcomes_.Code(id), 0u);
    EXPECT_EQ(AnswerOf(id), 10u * id);
  }
  EXPECT_FALSE(peer_.Pending(std::chrono::milliseconds(20)));
}

TEST_F(ShortRequestSupervisorTest, PeerClosingAnIdleConnectionDisconnects) {
  Submit(1, 1);
  const int fd = peer_.Accept();
  RawPeer::Answer(fd, 0, RawPeer::ReadEcho(fd).invoke, 2);
  ASSERT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kIdle; }));
  shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kDisconnected; }));
}

TEST_F(ShortRequestSupervisorTest, RefusedConnectFailsEachQueuedRequestOnceAndRetries) {
  Network::EndPoint refused;
  {
    RawPeer closed;
    refused = closed.GetEndPoint();
  }
  supervisor_ = ShortRequestSupervisor::Create(refused, &manager_);
  for (int id = 1; id <= 3; ++id) Submit(id, 0);
  ASSERT_TRUE(outcomes_.Wait(3));
  for (int id = 1; id <= 3; ++id) {
    EXPECT_NE(outcomes_.Code(id), 0u);
    EXPECT_EQ(outcomes_.Code(id), outcomes_.Code(1));
  }
  EXPECT_TRUE(Eventually([&] { return supervisor_->GetState() == State::kDisconnected; }));
  Submit(4, 0);
  EXPECT_TRUE(outcomes_.Wait(4));
  EXPECT_EQ(outcomes_.Code(4), outcomes_.Code(1));
}

TEST_F(ShortRequestSupervisorTest, ShutdownInEveryState) {
  const Error reason = Network::testing::TestError(0x980009);
  // Disconnected: nothing changes, the supervisor stays usable.
  supervisor_->Shutdown(reason);
  EXPECT_EQ(supervisor_->GetState(), State::kDisconnected);

  // Connecting: the queued request gets the reason, the late connection is
  // shut by the client, later requests get the reason.
  Submit(1, 1);
  supervisor_->Shutdown(reason);
  EXPECT_EQ(supervisor_->GetState(), State::kShutdown);
  ASSERT_TRUE(outcomes_.Wait(1));
  EXPECT_EQ(outcomes_.Code(1), 0x980009u);
  const int late = peer_.Accept();
  ASSERT_GE(late, 0);
  EXPECT_TRUE(RawPeer::Closed(late));
  Submit(2, 2);
  ASSERT_TRUE(outcomes_.Wait(2));
  EXPECT_EQ(outcomes_.Code(2), 0x980009u);

  // Pending and queued.
  supervisor_ = ShortRequestSupervisor::Create(peer_.GetEndPoint(), &manager_);
  Submit(3, 3);
  const int fd = peer_.Accept();
  RawPeer::ReadEcho(fd);
  Submit(4, 4);
  Submit(5, 5);
  supervisor_->Shutdown(reason);
  ASSERT_TRUE(outcomes_.Wait(5));
  for (int id = 3; id <= 5; ++id) EXPECT_EQ(outcomes_.Code(id), 0x980009u) << id;
  EXPECT_TRUE(RawPeer::Closed(fd));
}

constexpr char kChildVariable[] = "CORVANE_INVOKE_ID_CHILD";
// The child's status when its ids were right: not the 0 of a test run that
// never reached the check.
constexpr int kChildPassed = 42;

// The child of the test below, run as this executable starts, before any
// test: so it is no test of its own.
[[maybe_unused]] const bool kChildChecked = [] {
  if (getenv(kChildVariable) != nullptr) {
    _exit(NextInvokeId() == 1 && NextInvokeId() == 2 ? kChildPassed : 1);
  }
  return true;
}();

TEST(InvokeIdTest, FirstIdOfAFreshProcessIsOne) {
  NextInvokeId();  // this process's ids do not carry over
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kChildVariable, "1", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=-*", nullptr);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildPassed) << status;
}

}  // namespace
}  // namespace Vardent::testing
