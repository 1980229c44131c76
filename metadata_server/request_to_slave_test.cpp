// Replays to slaves on real loopback sockets: the bytes each slave receives,
// decoded independently, and how the master completes by the slaves'
// answers.
#include "metadata_server/request_to_slave.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_util.h"
#include "connection_manager/request_task.h"
#include "metadata_server/database/database.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions.h"
#include "network/socket_test_util.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

constexpr uint32_t kSlaveFailure = 0x980500;

// Reads exactly n bytes; empty when the peer closed or was silent for the
// wait bound.
std::string ReadExactly(int fd, size_t n) {
  std::string bytes(n, '\0');
  size_t done = 0;
  while (done < n) {
    pollfd polled{fd, POLLIN, 0};
    if (poll(&polled, 1, static_cast<int>(testing::kWaitBound.count())) <= 0) return "";
    const ssize_t got = recv(fd, bytes.data() + done, n - done, 0);
    if (got <= 0) return "";
    done += static_cast<size_t>(got);
  }
  return bytes;
}

uint64_t Le(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Decodes the request fields of one replay from the wire, independently of
// the request classes: integers little-endian, strings with a uint32 length.
class Decoder {
 public:
  explicit Decoder(int fd) : fd_(fd) {}
  Decoder& Int(const char* name, size_t width) {
    Add(name, std::to_string(Le(ReadExactly(fd_, width))));
    return *this;
  }
  Decoder& Str(const char* name) {
    const uint64_t length = Le(ReadExactly(fd_, 4));
    Add(name, "'" + ReadExactly(fd_, length) + "'");
    return *this;
  }
  std::string Text() const { return text_; }

 private:
  void Add(const char* name, const std::string& value) {
    text_ += (text_.empty() ? "" : " ") + std::string(name) + "=" + value;
  }

  int fd_;
  std::string text_;
};

// A slave that serves replays one per connection: it decodes each and
// answers with success (with the reply values of the request class),
// failure, or success after a delay; and not before `ready` holds, when given.
class TestSlave {
 public:
  enum Answer { kSuccess, kFailure, kLate };

  TestSlave(Answer answer, int delay_ms = 0, uint32_t code = kSlaveFailure,
            std::function<bool()> ready = nullptr)
      : answer_(answer), delay_ms_(delay_ms), code_(code), ready_(std::move(ready)) {
    listening_ = Network::testing::ListenOnLoopback(host_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestSlave() {
    stop_ = true;
    thread_.join();
    close(listening_);
  }

  const std::string& Host() const { return host_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd polled{listening_, POLLIN, 0};
      if (poll(&polled, 1, 20) <= 0) continue;
      const int fd = accept(listening_, nullptr, nullptr);
      if (fd < 0) continue;
      ServeOne(fd);
      close(fd);
    }
  }

  void ServeOne(int fd) {
    const std::string header = ReadExactly(fd, 16);
    if (header.size() != 16) return;
    const uint64_t type = Le(header.substr(0, 8));
    Decoder decoder(fd);
    std::string reply_values;
    switch (type) {
      case MdsRequests::MkDir::kType:
        decoder.Int("index", 8).Int("time", 8).Str("path");
        break;
      case MdsRequests::LockFile::kType:
        decoder.Int("index", 8)
            .Int("time", 8)
            .Str("path")
            .Int("lock", 8)
            .Int("type", 1)
            .Int("unlock", 8);
        reply_values = std::string("\x55\x55\x55\x55\x55\x55\x55\x55", 8);
        break;
      case MdsRequests::ExtendedOpenCreate::kType:
        decoder.Int("index", 8)
            .Int("time", 8)
            .Str("path")
            .Int("flags", 1)
            .Int("type", 1)
            .Int("lock", 8)
            .Int("unlock", 8)
            .Int("n", 1)
            .Int("k", 1)
            .Int("q", 1)
            .Int("fragment", 4);
        reply_values = std::string(8 + 39, '\x66');
        break;
      case MdsRequests::SetNKQ::kType:
        decoder.Int("index", 8).Int("n", 1).Int("k", 1).Int("q", 1);
        break;
      default:
        ADD_FAILURE() << "unexpected type " << type;
        return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(decoder.Text());
    }
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    if (ready_) testing::WaitFor(ready_);
    const uint32_t code = answer_ == kFailure ? code_ : 0;
    std::string reply(4, '\0');
    std::memcpy(reply.data(), &code, 4);
    reply += header.substr(8, 8);
    if (code == 0) reply += reply_values;
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Let the master read the reply before the connection closes.
    ReadExactly(fd, 1);
  }

  Answer answer_;
  int delay_ms_;
  uint32_t code_;
  const std::function<bool()> ready_;
  int listening_ = -1;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

// The client transport's part, done with the request core's tasks on a new
// connection per replay: the request, the 12-byte reply header, then the
// reply values when the code is 0.
void SendOverLoopback(const std::string& host, std::shared_ptr<BasicRequest> request,
                      Transaction::Handler handler) {
  static std::atomic<uint64_t> invoke{0};
  std::static_pointer_cast<ShortRequest>(request)->SetInvokeId(++invoke);
  auto socket = std::make_shared<Network::TcpSocket>(nullptr);
  auto header = std::make_shared<std::array<char, 12>>();
  socket->BeginConnect(Network::EndPoint(host), [=](const Error& connected) {
    if (connected.GetCode() != 0) return handler(connected);
    MakeRequestTask<false, false>(request)->BeginExecute(socket, [=](const Error& sent) {
      if (sent.GetCode() != 0) return handler(sent);
      socket->Receive(
          Network::MakeBuffers(MutableBuffer(header->data(), header->size())),
          [=](const Error& received) {
            if (received.GetCode() != 0) return handler(received);
            uint32_t code = 0;
            std::memcpy(&code, header->data(), 4);
            if (code != 0) {
              return handler(Error(code, 1, Trace::Text("test"), Trace::Text("Slave"),
                                   Trace::Text("slave failed")));
            }
            request->SetResult(0);
            MakeRequestTask<false, true>(request)->BeginExecute(
                socket, [=](const Error& read) { handler(read); });
          },
          Clock::now() + testing::kWaitBound);
    });
  });
}

// Counts the calls of one completion and keeps the last result.
class Counted {
 public:
  Transaction::Handler Get() {
    return [this](const Error& result) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      code_ = result.GetCode();
    };
  }
  // Waits for the first call; then a while longer to see no second one.
  std::pair<int, uint32_t> Wait() {
    testing::WaitFor([&] { return Calls() != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex_);
    return {calls_, code_};
  }

 private:
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::mutex mutex_;
  int calls_ = 0;
  uint32_t code_ = ~0u;
};

class ReplayTest : public Network::testing::SocketTest {
 protected:
  ReplayTest() {
    Transaction::SetRequestSender(&SendOverLoopback);
    Transaction::SetJournalPush([this](const std::shared_ptr<Transaction>& transaction) {
      pushes_.fetch_add(1);
      transaction->Complete(Success());
    });
  }
  ~ReplayTest() override {
    Transaction::SetRequestSender(nullptr);
    Transaction::SetJournalPush(nullptr);
  }

  // Runs a transaction as the queue would on a master, returning the
  // completion's calls and result.
  std::pair<int, uint32_t> RunOnMaster(const std::shared_ptr<Transaction>& transaction,
                                       uint64_t index) {
    Counted completion;
    transaction->SetState(RedundancyTraits::Master);
    transaction->SetIndex(index);
    transaction->AddHandler(completion.Get());
    transaction->Process();
    return completion.Wait();
  }

  std::shared_ptr<MkDirTransaction> MkDir(const std::string& path) {
    auto transaction = std::make_shared<MkDirTransaction>();
    transaction->path = path;
    return transaction;
  }

  // Through the redundancy mutex, so the change has ended when it returns.
  bool WaitForState(RedundancyTraits::StateType state) {
    return testing::WaitFor([&] { return redundancy_.GetOwnEntry().state == state; });
  }

  Database database_;
  Redundancy redundancy_;
  testing::ScopedServerRole redundancy_wired_{&redundancy_};
  std::atomic<int> pushes_{0};
};

TEST_F(ReplayTest, ReplaysCarryTheCurrentLayoutWithTheMastersValues) {
  TestSlave slave(TestSlave::kSuccess);
  struct Row {
    std::string name;
    std::shared_ptr<Transaction> transaction;
    std::string decoded;
  };
  auto lock = std::make_shared<LockFileTransaction>();
  lock->IndexRef() = 0x2A;
  lock->TimeRef() = 77;
  lock->path = "f";
  lock->lockType = 1;
  lock->lockId = ~uint64_t{0x2A};  // as the master assigned it
  lock->unlockId = 9;
  auto old_lock = std::make_shared<Deprecated::LockFileTransaction>();
  old_lock->IndexRef() = 3;
  old_lock->TimeRef() = 4;
  old_lock->path = "g";
  old_lock->lockType = 2;
  old_lock->lockId = 5;
  auto open = std::make_shared<ExtendedOpenCreateTransaction>();
  open->IndexRef() = 6;
  open->TimeRef() = 7;
  open->path = "h";
  open->flags = 1;
  open->lockType = 0;
  open->lockId = 8;
  open->info = FileInfo(0, 0, 0, 4096, 3, 2, 4, 0);
  auto old_open = std::make_shared<Deprecated::ExtendedOpenCreateTransaction>();
  old_open->IndexRef() = 10;
  old_open->TimeRef() = 11;
  old_open->path = "i";
  old_open->lockType = 3;
  old_open->info.n = 3;
  old_open->info.k = 2;
  auto nkq = std::make_shared<SetNKQTransaction>();
  nkq->IndexRef() = 12;
  nkq->n = 5;
  nkq->k = 3;
  nkq->q = 4;
  auto mkdir = MkDir("d");
  mkdir->IndexRef() = 13;
  mkdir->TimeRef() = 14;
  const Row rows[] = {
      {"LockFile", lock,
       "index=42 time=77 path='f' lock=" + std::to_string(~uint64_t{0x2A}) + " type=1 unlock=9"},
      {"old LockFile", old_lock, "index=3 time=4 path='g' lock=5 type=2 unlock=0"},
      {"ExtendedOpenCreate", open,
       "index=6 time=7 path='h' flags=1 type=0 lock=8 unlock=0 n=3 k=2 q=4 fragment=4096"},
      {"old ExtendedOpenCreate", old_open,
       "index=10 time=11 path='i' flags=0 type=3 lock=0 unlock=0 n=3 k=2 q=0 fragment=0"},
      {"SetNKQ", nkq, "index=12 n=5 k=3 q=4"},
      {"MkDir", mkdir, "index=13 time=14 path='d'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counted completion;
    SendOverLoopback(slave.Host(), row.transaction->MakeSlaveRequest(), completion.Get());
    EXPECT_EQ(completion.Wait(), std::make_pair(1, 0u));
    ASSERT_FALSE(slave.Requests().empty());
    EXPECT_EQ(slave.Requests().back(), row.decoded);
  }
  // The slave's reply values are read in full and dropped.
  EXPECT_EQ(lock->lockId, ~uint64_t{0x2A});
  EXPECT_EQ(open->lockId, 8u);
  EXPECT_EQ(open->info.q, 4);
  // The journal's resending logs the outcome only.
  mkdir->SendToSlave(slave.Host());
  testing::WaitFor([&] { return slave.Requests().size() >= 7; });
  EXPECT_EQ(slave.Requests().size(), 7u);
}

TEST_F(ReplayTest, OneSuccessfulSlaveOfThreeIsEnough) {
  TestSlave fails1(TestSlave::kFailure);
  TestSlave fails2(TestSlave::kFailure);
  TestSlave late(TestSlave::kLate, 200);
  redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1",
                          {fails1.Host(), fails2.Host(), late.Host()});
  EXPECT_EQ(RunOnMaster(MkDir("d1"), 1), std::make_pair(1, 0u));
  EXPECT_EQ(pushes_.load(), 1);
  EXPECT_EQ(redundancy_.GetState(), RedundancyTraits::Master);
  // The first success completes it; a failing slave may read its replay later.
  for (TestSlave* slave : {&fails1, &fails2, &late}) {
    testing::WaitFor([slave] { return !slave->Requests().empty(); });
    EXPECT_EQ(slave->Requests().size(), 1u);
  }
}

TEST_F(ReplayTest, AllSlavesFailingGiveTheLastFailureAndInitial) {
  // Each slave answers once the master has taken the answer before it.
  testing::NameLog taken;
  Transaction::SetRequestSender([&taken](const std::string& host,
                                         std::shared_ptr<BasicRequest> request,
                                         Transaction::Handler reply) {
    SendOverLoopback(host, std::move(request), [&taken, host, reply](const Error& result) {
      reply(result);
      taken.Add(host);
    });
  });
  auto after = [&taken](const TestSlave& slave) {
    return [&taken, &slave] {
      const auto names = taken.Names();
      return std::find(names.begin(), names.end(), slave.Host()) != names.end();
    };
  };
  TestSlave first(TestSlave::kFailure, 0, kSlaveFailure + 1);
  TestSlave second(TestSlave::kFailure, 0, kSlaveFailure + 2, after(first));
  TestSlave last(TestSlave::kFailure, 0, kSlaveFailure + 3, after(second));
  redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1",
                          {first.Host(), second.Host(), last.Host()});
  // Answered as a change too few slaves took, whose outcome is open; the
  // text carries the last failure.
  EXPECT_EQ(RunOnMaster(MkDir("d1"), 1), std::make_pair(1, 0x98004Cu));
  // Applied and journaled all the same.
  EXPECT_EQ(pushes_.load(), 1);
  EXPECT_EQ(database_.GetFileInfo("d1").creationTime != 0, true);
  EXPECT_TRUE(WaitForState(RedundancyTraits::Initial));
  EXPECT_TRUE(redundancy_.GetSlaves()->empty());
}

// A slave refuses a change only once the server has moved on (its replays
// held up in that slave): the failure ends the master's term that sent
// the change, and nothing else, neither the term the server was elected
// to since nor its role as another master's slave.
TEST_F(ReplayTest, AFailureEndsOnlyTheTermThatSentTheChange) {
  using State = RedundancyTraits::StateType;
  struct Case {
    const char* name;
    // The role the server takes while the slave holds its answer back.
    std::function<void(Redundancy&, const std::string& slave)> meanwhile;
    State after;
  };
  const Case cases[] = {
      {"the same term", [](Redundancy&, const std::string&) {}, RedundancyTraits::Initial},
      {"a later term",
       [](Redundancy& redundancy, const std::string& slave) {
         redundancy.ChangeState(RedundancyTraits::Initial);
         redundancy.ChangeState(RedundancyTraits::Master, "127.0.0.1:1", {slave});
       },
       RedundancyTraits::Master},
      {"another master's slave",
       [](Redundancy& redundancy, const std::string&) {
         redundancy.ChangeState(RedundancyTraits::Slave, "127.0.0.2:1");
       },
       RedundancyTraits::Slave},
  };
  uint64_t index = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> answer{false};
    TestSlave slave(TestSlave::kFailure, 0, kSlaveFailure, [&answer] { return answer.load(); });
    redundancy_.ChangeState(RedundancyTraits::Initial);
    redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1", {slave.Host()});
    const uint64_t term = redundancy_.CurrentTerm();
    Counted completion;
    auto change = MkDir("d" + std::to_string(++index));
    change->SetState(RedundancyTraits::Master);
    change->SetIndex(index);
    change->AddHandler(completion.Get());
    change->Process();
    ASSERT_TRUE(testing::WaitFor([&slave] { return !slave.Requests().empty(); }));
    row.meanwhile(redundancy_, slave.Host());
    const uint64_t current = redundancy_.CurrentTerm();
    answer = true;
    EXPECT_EQ(completion.Wait(), std::make_pair(1, 0x98004Cu));
    if (row.after == RedundancyTraits::Initial) {
      EXPECT_TRUE(WaitForState(RedundancyTraits::Initial));
      EXPECT_EQ(redundancy_.CurrentTerm(), 0u);
    } else {
      // The failure was weighed before the answer came.
      EXPECT_STREQ(StateName(redundancy_.GetOwnEntry().state), StateName(row.after));
      EXPECT_EQ(redundancy_.CurrentTerm(), current);
      EXPECT_NE(current, term);
    }
  }
}

TEST_F(ReplayTest, UnchangedIsNeitherSentNorJournaled) {
  TestSlave slave(TestSlave::kSuccess);
  redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1", {slave.Host()});
  auto drop = std::make_shared<DropFileTransaction>();
  drop->path = "missing";
  EXPECT_EQ(RunOnMaster(drop, 1), std::make_pair(1, 0u));
  EXPECT_TRUE(drop->IsUnchanged());
  EXPECT_EQ(pushes_.load(), 0);
  EXPECT_TRUE(slave.Requests().empty());
}

TEST_F(ReplayTest, MasterWithoutSlavesAppliesJournalsAndReportsIt) {
  redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1", {});
  EXPECT_EQ(RunOnMaster(MkDir("d1"), 1), std::make_pair(1, 0x98004Cu));
  EXPECT_EQ(pushes_.load(), 1);
  EXPECT_EQ(redundancy_.GetState(), RedundancyTraits::Master);
}

TEST_F(ReplayTest, FailuresCompleteOnceOnEveryRoad) {
  // An apply failure on a master: completed once, nothing sent or journaled.
  TestSlave slave(TestSlave::kSuccess);
  redundancy_.ChangeState(RedundancyTraits::Master, "127.0.0.1:1", {slave.Host()});
  Counted failed;
  auto twice = MkDir("d1");
  twice->SetState(RedundancyTraits::Master);
  twice->SetIndex(1);
  twice->AddHandler(failed.Get());
  database_.MakeDir(1, "d1");
  const Error failure = twice->Process();
  const auto [calls, code] = failed.Wait();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(code, 0u);
  EXPECT_EQ(code, failure.GetCode());
  EXPECT_EQ(pushes_.load(), 0);
  EXPECT_TRUE(slave.Requests().empty());

  // A slave's and a Solo server's transactions go to the journal alone.
  for (uint8_t state : {RedundancyTraits::Slave, RedundancyTraits::Solo}) {
    Counted done;
    auto transaction = MkDir("s" + std::to_string(state));
    transaction->SetState(state);
    transaction->SetIndex(2);
    transaction->AddHandler(done.Get());
    transaction->Process();
    EXPECT_EQ(done.Wait(), std::make_pair(1, 0u));
  }
  EXPECT_EQ(pushes_.load(), 2);
  EXPECT_TRUE(slave.Requests().empty());

  // Without a transport the slave half fails like an unreachable slave.
  Transaction::SetRequestSender(nullptr);
  EXPECT_EQ(RunOnMaster(MkDir("d2"), 3).first, 1);
  EXPECT_TRUE(WaitForState(RedundancyTraits::Initial));
}

}  // namespace
}  // namespace Vardent
