// The server transport end to end: a real listener and pool, raw blocking
// clients writing and reading exact bytes, and test acceptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/deferred_calls.h"
#include "common/thread_pool.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/request_pass.h"
#include "connection_manager/request_task.h"
#include "connection_manager/stream_request_task.h"
#include "connection_manager/task_test_util.h"
#include "network/free_port_test_util.h"

namespace Vardent::testing {
namespace {

using std::chrono::milliseconds;

constexpr uint64_t kEcho = 0x1001;      // answers value + 1 at once
constexpr uint64_t kHeld = 0x1002;      // answers when the test releases it
constexpr uint64_t kDelayed = 0x1003;   // answers after `value` milliseconds
constexpr uint64_t kThrow = 0x1004;     // its handler throws 0x980777
constexpr uint64_t kStream = 0x1005;    // a stream request
constexpr uint64_t kLarge = 0x1006;     // answers a string of `value` bytes
constexpr uint64_t kBlocking = 0x1007;  // blocks its thread, as a flush does, until unblocked
constexpr uint64_t kDeferred = 0x1008;  // answers once the requests read behind it have run
constexpr uint64_t kSum = 0x1009;       // answers a string's length plus a list of numbers
// Answers at once but keeps its completion, and with it the connection's
// dispatcher, until the test ends, as a completion still running would.
constexpr uint64_t kKept = 0x100A;
constexpr uint64_t kAnswerThenThrow = 0x100B;  // answers, then its handler throws 0x980777
constexpr uint32_t kThrown = 0x980777;

// One number in, one number out.
class Echo : public ShortRequest {
 public:
  explicit Echo(uint64_t type) : type_(type) {}
  uint64_t GetType() override { return type_; }
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(value)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(answer)); }

  uint64_t value = 0;
  uint64_t answer = 0;

 private:
  uint64_t type_;
};

// One number in, a string of that many bytes out.
class Large : public ShortRequest {
 public:
  uint64_t GetType() override { return kLarge; }
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(value)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(blob)); }

  uint64_t value = 0;
  std::string blob;
};

// A string and a list of numbers in, one number out.
class Sum : public ShortRequest {
 public:
  uint64_t GetType() override { return kSum; }
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(text, numbers)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(total)); }

  std::string text;
  std::vector<uint32_t> numbers;
  uint64_t total = 0;
};

// No header of its own; four bytes in the stream phase, then one number
// back and forth.
class Streamed : public StreamRequest {
 public:
  uint64_t GetType() override { return kStream; }
  bool WriteRequestHeader(RequestTaskBase&) override { return true; }
  bool ReadRequestHeader(RequestTaskBase&) override { return true; }
  bool WriteResponseHeader(RequestTaskBase&) override { return true; }
  bool Succeeded() override { return GetResult() == 0; }
  void VisitPostStream(RequestTaskBase& task) override { task.Process(std::tie(total)); }

  uint64_t total = 0;
};

std::string U64(uint64_t value) { return std::string(reinterpret_cast<char*>(&value), 8); }
std::string U32(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }
std::string Request(uint64_t type, uint64_t invoke, uint64_t value) {
  return U64(type) + U64(invoke) + U64(value);
}
std::string SumRequest(uint64_t invoke, const std::string& text,
                       const std::vector<uint32_t>& numbers) {
  std::string request = U64(kSum) + U64(invoke) + U32(static_cast<uint32_t>(text.size())) + text +
                        U32(static_cast<uint32_t>(numbers.size()));
  for (uint32_t number : numbers) request += U32(number);
  return request;
}
std::string Answer(uint64_t invoke, uint64_t answer) { return U32(0) + U64(invoke) + U64(answer); }
std::string Refusal(uint32_t code, uint64_t invoke) { return U32(code) + U64(invoke); }
// Where two long byte strings first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& expected) {
  const auto [at, unused] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (at == got.end() && got.size() == expected.size()) return "";
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at - got.begin());
}
std::string LargeAnswer(uint64_t invoke, uint64_t size) {
  return U32(0) + U64(invoke) + U32(static_cast<uint32_t>(size)) +
         std::string(size, static_cast<char>('a' + size % 26));
}

// The peer closed: recv returns 0 within `wait_ms`.
bool ClosedByServer(int fd, int wait_ms = static_cast<int>(kWaitBound.count())) {
  timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

class TestManager : public ConnectionManagerImpl {
 public:
  void Configure(const Network::EndPoint& end_point, milliseconds keep) {
    listen_interfaces_ = {end_point};
    keep_connection_time_ = keep;
  }

  // While gated, accepted connections wait here until Ungate.
  void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) override {
    if (error.GetCode() != 0) ++failed_accepts_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gated_) {
        waiting_.emplace_back(stream, error);
        changed_.notify_all();
        return;
      }
    }
    ConnectionManagerImpl::OnIncomingConnection(stream, error);
  }
  void Gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = true;
  }
  bool WaitGated() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [this] { return !waiting_.empty(); });
  }
  void Ungate() {
    std::vector<std::pair<std::shared_ptr<Network::AsyncStream>, Error>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gated_ = false;
      waiting.swap(waiting_);
    }
    for (auto& [stream, error] : waiting)
      ConnectionManagerImpl::OnIncomingConnection(stream, error);
  }
  int FailedAccepts() const { return failed_accepts_; }

 private:
  std::atomic<int> failed_accepts_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_ = false;  // guarded by mutex_
  std::vector<std::pair<std::shared_ptr<Network::AsyncStream>, Error>> waiting_;  // by mutex_
};

class ServerTransportTest : public Network::testing::SocketTest {
 public:
  ~ServerTransportTest() override {
    ReleaseHeld();
    if (manager_ != nullptr) manager_->Stop();
    for (int fd : clients_) close(fd);
  }

  // A manager listening on a free loopback port with the test acceptors; by
  // default it keeps an idle connection for longer than a loaded machine
  // keeps a test from sending.
  void Start(milliseconds keep = kWaitBound / 4) {
    manager_ = std::make_unique<TestManager>();
    end_point_ = Network::testing::Loopback(AF_INET, Network::testing::UnusedLoopbackPort());
    manager_->Configure(end_point_, keep);
    for (uint64_t type :
         {kEcho, kHeld, kDelayed, kThrow, kBlocking, kDeferred, kKept, kAnswerThenThrow}) {
      manager_->AddAcceptor(type, [this, type](const std::shared_ptr<Network::AsyncStream>& stream,
                                               const std::weak_ptr<Dispatcher>& dispatcher) {
        ++accepted_;
        auto request = std::make_shared<Echo>(type);
        Echo* echo = request.get();
        request->SetHandler(
            RequestHandler([this, echo](RequestCompletion done) { Handle(echo, done); }));
        manager_->ExecuteServerRequest(stream, dispatcher, std::move(request), Record(type));
      });
    }
    manager_->AddAcceptor(kLarge, [this](const std::shared_ptr<Network::AsyncStream>& stream,
                                         const std::weak_ptr<Dispatcher>& dispatcher) {
      auto request = std::make_shared<Large>();
      Large* large = request.get();
      request->SetHandler(std::function<void()>([large] {
        large->blob.assign(large->value, static_cast<char>('a' + large->value % 26));
      }));
      manager_->ExecuteServerRequest(stream, dispatcher, std::move(request), Record());
    });
    manager_->AddAcceptor(kSum, [this](const std::shared_ptr<Network::AsyncStream>& stream,
                                       const std::weak_ptr<Dispatcher>& dispatcher) {
      auto request = std::make_shared<Sum>();
      Sum* sum = request.get();
      request->SetHandler(std::function<void()>([sum] {
        sum->total = sum->text.size();
        for (uint32_t number : sum->numbers) sum->total += number;
      }));
      manager_->ExecuteServerRequest(stream, dispatcher, std::move(request), Record());
    });
    manager_->AddAcceptor(kStream, [this](const std::shared_ptr<Network::AsyncStream>& stream,
                                          const std::weak_ptr<Dispatcher>& dispatcher) {
      manager_->ExecuteServerRequest(stream, dispatcher, MakeStreamed(), Record());
    });
    manager_->Start();
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, end_point_.GetData(), end_point_.GetLength()), 0);
    clients_.push_back(fd);
    return fd;
  }

  void Handle(Echo* echo, const RequestCompletion& done) {
    echo->answer = echo->value + 1;
    const uint64_t now = ++running_;
    uint64_t seen = most_running_.load();
    while (now > seen && !most_running_.compare_exchange_weak(seen, now)) {
    }
    switch (echo->GetType()) {
      case kHeld: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(done);
        held_values_.push_back(echo->value);
        --running_;
        changed_.notify_all();
        return;
      }
      case kDelayed:
        ThreadPool::Instance()->PostAfter(milliseconds(echo->value), [this, done] {
          --running_;
          done(Success());
        });
        return;
      case kBlocking: {
        // Hands on what its thread holds, then blocks.
        AsyncExecutor::ReleaseFollowUp();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kWaitBound, [this] { return unblocked_; });
        lock.unlock();
        --running_;
        done(Success());
        return;
      }
      case kDeferred: {
        std::function<void()> answer = [this, done] {
          --running_;
          done(Success());
        };
        if (!DeferToPassEnd(answer)) answer();
        return;
      }
      case kKept: {
        // Kept before the answer: once it is out the test may end.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          kept_.push_back(done);
        }
        --running_;
        done(Success());
        return;
      }
      case kAnswerThenThrow:
        done(Success());
        [[fallthrough]];
      case kThrow:
        --running_;
        VARDENT_THROW(kThrown, "test", 1, "Handle", "Thrown.");
      default:
        --running_;
        done(Success());
    }
  }

  std::shared_ptr<BasicRequest> MakeStreamed() {
    auto request = std::make_shared<Streamed>();
    Streamed* raw = request.get();
    request->SetHandler(std::function<void()>([] {}));
    request->SetStreamFunction([](const std::shared_ptr<StreamTask>& task) {
      static const char kBytes[] = "STRM";
      task->BeginSend(Network::MakeBuffers(ConstBuffer(kBytes, 4)), false);
    });
    request->SetSecondHandler(RequestHandler([raw](RequestCompletion done) {
      raw->total = 5;
      done(Success());
    }));
    request->SetThirdHandler(RequestHandler([raw](RequestCompletion done) {
      raw->total *= 2;
      done(Success());
    }));
    return request;
  }

  // A completion that records its outcome; a held request's then calls
  // on_held_outcome_ when set.
  RequestCompletion Record(uint64_t type = 0) {
    return [this, type](const Error& error) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(error.GetCode());
        changed_.notify_all();
      }
      if (type == kHeld && on_held_outcome_) on_held_outcome_();
    };
  }
  bool WaitHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return held_.size() >= count; });
  }
  std::vector<uint32_t> WaitOutcomes(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWaitBound, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    unblocked_ = true;
    changed_.notify_all();
  }
  // Also lets the kept completions go.
  void ReleaseHeld() {
    std::vector<RequestCompletion> held;
    std::vector<RequestCompletion> kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
      kept.swap(kept_);
    }
    for (RequestCompletion& done : held) done(Success());
  }

  std::unique_ptr<TestManager> manager_;
  Network::EndPoint end_point_;
  std::vector<int> clients_;
  std::atomic<uint64_t> running_{0};
  std::atomic<uint64_t> accepted_{0};  // requests whose id was read, of the Echo kinds
  std::atomic<uint64_t> most_running_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RequestCompletion> held_;  // guarded by mutex_
  std::vector<uint64_t> held_values_;    // guarded by mutex_: beside held_
  // Set before the first request is sent.
  std::function<void()> on_held_outcome_;
  std::vector<RequestCompletion> kept_;  // guarded by mutex_; called already
  std::vector<uint32_t> outcomes_;       // guarded by mutex_
  bool unblocked_ = false;               // guarded by mutex_
};

// Each case: what the client writes, in steps, and what it must read back.
struct Exchange {
  const char* name;
  uint64_t max_parallel;
  std::function<void(ServerTransportTest&, TestManager&)> prepare;
  std::function<void(ServerTransportTest&, int fd)> run;
  // Short only where the case is about the keep time: a loaded machine may
  // pause the client between its steps for longer.
  milliseconds keep = kWaitBound / 4;
};

TEST_F(ServerTransportTest, ByteExchanges) {
  const std::vector<Exchange> cases = {
      {"one request", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, Request(kEcho, 7, 41));
         EXPECT_EQ(ReadRaw(fd, 20), Answer(7, 42));
         EXPECT_TRUE(NothingMore(fd));
       }},
      {"second pipelined request overtakes a held one", 1000, nullptr,
       [](ServerTransportTest& test, int fd) {
         WriteRaw(fd, Request(kHeld, 1, 10) + Request(kEcho, 2, 20));
         EXPECT_EQ(ReadRaw(fd, 20), Answer(2, 21));
         ASSERT_TRUE(test.WaitHeld(1));
         test.ReleaseHeld();
         EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 11));
       }},
      {"one handler at a time", 1, nullptr,
       [](ServerTransportTest& test, int fd) {
         WriteRaw(fd, Request(kDelayed, 1, 30) + Request(kDelayed, 2, 1) + Request(kEcho, 3, 5));
         EXPECT_EQ(ReadRaw(fd, 60), Answer(1, 31) + Answer(2, 2) + Answer(3, 6));
         EXPECT_EQ(test.most_running_.load(), 1u);
       }},
      {"a throwing handler, then the next request", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, Request(kThrow, 4, 0) + Request(kEcho, 5, 1));
         EXPECT_EQ(ReadRaw(fd, 32), Refusal(kThrown, 4) + Answer(5, 2));
       }},
      {"a handler that throws after answering is answered once", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, Request(kAnswerThenThrow, 4, 6) + Request(kEcho, 5, 1));
         EXPECT_EQ(ReadRaw(fd, 40), Answer(4, 7) + Answer(5, 2));
         EXPECT_TRUE(NothingMore(fd));
       }},
      {"unknown id: nothing back, closed once idle", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, Request(0x7777, 1, 0) + Request(kEcho, 2, 1));
         EXPECT_TRUE(ClosedByServer(fd));
       },
       milliseconds(200)},
      {"id split around the keep-connection time while a request runs", 1000, nullptr,
       [](ServerTransportTest& test, int fd) {
         WriteRaw(fd, Request(kHeld, 1, 0));
         ASSERT_TRUE(test.WaitHeld(1));
         const std::string next = Request(kEcho, 2, 8);
         WriteRaw(fd, next.substr(0, 3));
         std::this_thread::sleep_for(milliseconds(450));
         WriteRaw(fd, next.substr(3));
         EXPECT_EQ(ReadRaw(fd, 20), Answer(2, 9));
         test.ReleaseHeld();
         EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 1));
       },
       milliseconds(200)},
      {"a request cut at every byte between whole ones", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         const std::string whole = SumRequest(1, "ab", {10}) + Request(kEcho, 2, 4);
         const std::string whole_answers = Answer(1, 12) + Answer(2, 5);
         const std::string cut = SumRequest(3, "xyz", {1, 2, 3}) + SumRequest(4, "", {});
         const std::string cut_answers = Answer(3, 9) + Answer(4, 0);
         for (size_t at = 1; at < cut.size(); ++at) {
           SCOPED_TRACE(at);
           // The whole ones are answered while the rest of the cut one is
           // still on its way.
           WriteRaw(fd, whole + cut.substr(0, at));
           ASSERT_EQ(ReadRaw(fd, whole_answers.size()), whole_answers);
           WriteRaw(fd, cut.substr(at) + whole);
           ASSERT_EQ(ReadRaw(fd, cut_answers.size() + whole_answers.size()),
                     cut_answers + whole_answers);
         }
         EXPECT_TRUE(NothingMore(fd));
       }},
      {"the first acceptor of an id serves", 1000,
       [](ServerTransportTest&, TestManager& manager) {
         manager.AddAcceptor(kEcho, [](const std::shared_ptr<Network::AsyncStream>&,
                                       const std::weak_ptr<Dispatcher>&) {
           ADD_FAILURE() << "second acceptor called";
         });
       },
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, Request(kEcho, 3, 3));
         EXPECT_EQ(ReadRaw(fd, 20), Answer(3, 4));
       }},
      {"a stream request, then a short one", 1000, nullptr,
       [](ServerTransportTest&, int fd) {
         WriteRaw(fd, U64(kStream));
         EXPECT_EQ(ReadRaw(fd, 16), "STRM" + U32(0) + U64(5));
         WriteRaw(fd, U64(9) + Request(kEcho, 6, 6));
         EXPECT_EQ(ReadRaw(fd, 12), U32(0) + U64(18));
         EXPECT_EQ(ReadRaw(fd, 20), Answer(6, 7));
       }},
      {"a pipelined burst with slow handlers and large answers, one handler at a time", 1, nullptr,
       [](ServerTransportTest&, int fd) {
         std::string burst;
         std::string expected;
         for (uint64_t i = 0; i < 40; ++i) {
           if (i % 7 == 3) {
             burst += Request(kDelayed, i, 3);
             expected += Answer(i, 4);
           } else if (i % 11 == 5) {
             burst += Request(kLarge, i, 300000 + i);
             expected += LargeAnswer(i, 300000 + i);
           } else {
             burst += Request(kEcho, i, i);
             expected += Answer(i, i + 1);
           }
         }
         // A stream request first: a short one's dispatcher refuses it.
         WriteRaw(fd, U64(kStream));
         EXPECT_EQ(ReadRaw(fd, 16), "STRM" + U32(0) + U64(5));
         WriteRaw(fd, U64(9) + burst);
         EXPECT_EQ(ReadRaw(fd, 12), U32(0) + U64(18));
         EXPECT_EQ(FirstDifference(ReadRaw(fd, expected.size()), expected), "");
         WriteRaw(fd, burst);
         EXPECT_EQ(FirstDifference(ReadRaw(fd, expected.size()), expected), "");
         EXPECT_TRUE(NothingMore(fd));
       }},
  };
  for (const Exchange& exchange : cases) {
    SCOPED_TRACE(exchange.name);
    Start(exchange.keep);
    manager_->SetMaxParallelRequests(exchange.max_parallel);
    if (exchange.prepare) exchange.prepare(*this, *manager_);
    most_running_ = 0;
    exchange.run(*this, Connect());
    ReleaseHeld();
    manager_->Stop();
    manager_.reset();
  }
}

// A client may send a stream request once it has read every answer to its
// short requests, even while the server still holds their dispatcher; one
// sent while a short answer is owed is refused, and the connection is read
// no further.
TEST_F(ServerTransportTest, AStreamRequestAfterTheLastShortAnswerIsServed) {
  Start();
  const int fd = Connect();
  WriteRaw(fd, Request(kKept, 1, 1) + Request(kEcho, 2, 2));
  EXPECT_EQ(ReadRaw(fd, 40), Answer(1, 2) + Answer(2, 3));
  WriteRaw(fd, U64(kStream));
  EXPECT_EQ(ReadRaw(fd, 16), "STRM" + U32(0) + U64(5));
  WriteRaw(fd, U64(9) + Request(kKept, 3, 3));
  EXPECT_EQ(ReadRaw(fd, 12), U32(0) + U64(18));
  EXPECT_EQ(ReadRaw(fd, 20), Answer(3, 4));
  WriteRaw(fd, U64(kStream));
  EXPECT_EQ(ReadRaw(fd, 16), "STRM" + U32(0) + U64(5));
  WriteRaw(fd, U64(9));
  EXPECT_EQ(ReadRaw(fd, 12), U32(0) + U64(18));

  // Sent while the last answer is on its way: it starts when that is out.
  const int reading = Connect();
  const int small_buffer = 16 * 1024;
  setsockopt(reading, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer));
  const std::string large = LargeAnswer(1, 8 << 20);
  WriteRaw(reading, Request(kLarge, 1, 8 << 20));
  const std::string head = ReadRaw(reading, 12);
  WriteRaw(reading, U64(kStream));
  EXPECT_EQ(FirstDifference(head + ReadRaw(reading, large.size() - 12), large), "");
  EXPECT_EQ(ReadRaw(reading, 16), "STRM" + U32(0) + U64(5));

  for (const uint64_t first : {kHeld, kEcho}) {
    SCOPED_TRACE(first);
    const int early = Connect();
    WriteRaw(early, Request(first, 1, 1) + U64(kStream));
    if (first == kHeld) {
      ASSERT_TRUE(WaitHeld(1));
      ReleaseHeld();
    }
    EXPECT_EQ(ReadRaw(early, 20), Answer(1, 2));
    WriteRaw(early, Request(kEcho, 2, 2));
    EXPECT_TRUE(NothingMore(early));
  }
}

// A client pipelining far more requests than the connection's slots: the
// server reads one beyond them and no further until a slot frees, and
// answers each once.
TEST_F(ServerTransportTest, APipeliningClientIsHeldToTheSlotCount) {
  constexpr uint64_t kSlots = 4;
  constexpr uint64_t kRequests = 3000;
  Start();
  manager_->SetMaxParallelRequests(kSlots);
  const int fd = Connect();
  std::string burst;
  for (uint64_t i = 0; i < kRequests; ++i) {
    const uint64_t type = i < kSlots ? kHeld : i % 3 == 0 ? kDelayed : kEcho;
    burst += Request(type, i, type == kDelayed ? 1 : i);
  }
  std::thread writer([fd, &burst] { WriteRaw(fd, burst, 4096); });
  ASSERT_TRUE(WaitHeld(kSlots));
  // The one read behind the held ones waits for a slot.
  EXPECT_TRUE(WaitFor([this] { return accepted_.load() >= kSlots + 1; }));
  EXPECT_FALSE(WaitFor([this] { return accepted_.load() > kSlots + 1; }, milliseconds(100)));
  most_running_ = 0;
  ReleaseHeld();
  std::set<uint64_t> seen;
  for (uint64_t n = 0; n < kRequests; ++n) {
    const std::string answer = ReadRaw(fd, 20);
    ASSERT_EQ(answer.size(), 20u);
    uint64_t invoke;
    std::memcpy(&invoke, answer.data() + 4, 8);
    ASSERT_LT(invoke, kRequests);
    EXPECT_TRUE(seen.insert(invoke).second) << invoke;
    EXPECT_EQ(answer, Answer(invoke, invoke % 3 == 0 && invoke >= kSlots ? 2 : invoke + 1));
  }
  writer.join();
  EXPECT_TRUE(NothingMore(fd));
  EXPECT_LE(most_running_.load(), kSlots);
  EXPECT_EQ(WaitOutcomes(kRequests).size(), kRequests);
}

// Requests kept unanswered until a later one arrives, as a slave keeps the
// replays behind a gap: below the connection's unanswered-request limit the
// later one is read and answered on a fresh connection (no answer measured
// yet), whichever bound sets the limit; at the limit it may wait.
TEST_F(ServerTransportTest, ARequestBehindHeldOnesRunsBelowTheUnansweredLimit) {
  struct Case {
    uint64_t slots;
    uint64_t answer_bytes;
    uint64_t limit;
  };
  const Case cases[] = {
      {1000, 4ull << 20, 65},  // the answers expected bind first
      {8, 4ull << 20, 8},      // the slots
      {40, 0, 40},             // no bound on the answers
      {1000, 4096, 1},         // less than one expected answer
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, " << c.answer_bytes << " bytes");
    manager_->SetMaxParallelRequests(c.slots);
    manager_->SetMaxUnsentAnswerBytes(c.answer_bytes);
    ASSERT_EQ(manager_->GetUnansweredRequestLimit(), c.limit);
    for (const uint64_t held : {c.limit - 1, c.limit}) {
      const int fd = Connect();
      std::string burst;
      for (uint64_t i = 0; i < held; ++i) burst += Request(kHeld, i, i);
      WriteRaw(fd, burst + Request(kEcho, held, held));
      ASSERT_TRUE(WaitHeld(held));
      if (held < c.limit) {
        EXPECT_EQ(ReadRaw(fd, 20), Answer(held, held + 1));
      } else {
        EXPECT_TRUE(NothingMore(fd));
      }
      ReleaseHeld();
      const uint64_t left = held < c.limit ? held : held + 1;
      EXPECT_EQ(ReadRaw(fd, 20 * left).size(), 20 * left);
    }
  }
}

TEST_F(ServerTransportTest, IdleConnectionClosesAfterKeepTimeButNotWhileHandled) {
  Start(milliseconds(200));
  const int idle = Connect();
  const auto begin = Clock::now();
  EXPECT_TRUE(ClosedByServer(idle));
  EXPECT_GE(Clock::now() - begin, milliseconds(150));

  const int busy = Connect();
  WriteRaw(busy, Request(kDelayed, 1, 600));
  EXPECT_EQ(ReadRaw(busy, 20), Answer(1, 601));
  EXPECT_TRUE(ClosedByServer(busy));
}

TEST_F(ServerTransportTest, ClientGoneDuringHandlerFailsItsWriteOnly) {
  Start();
  const int gone = Connect();
  WriteRaw(gone, Request(kHeld, 1, 0));
  ASSERT_TRUE(WaitHeld(1));
  linger reset{1, 0};  // close with a reset, so the answer's write fails
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(gone);
  clients_.erase(std::find(clients_.begin(), clients_.end(), gone));
  std::this_thread::sleep_for(milliseconds(50));
  ReleaseHeld();
  const std::vector<uint32_t> outcomes = WaitOutcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_NE(outcomes[0], 0u);

  const int other = Connect();
  WriteRaw(other, Request(kEcho, 2, 2));
  EXPECT_EQ(ReadRaw(other, 20), Answer(2, 3));
}

TEST_F(ServerTransportTest, LargeAnswersAmongSmallOnesArriveWhole) {
  Start();
  const int fd = Connect();
  const int small_buffer = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer));
  constexpr uint64_t kRequests = 60;
  std::string burst;
  for (uint64_t i = 0; i < kRequests; ++i) {
    burst += i % 20 == 7 ? Request(kLarge, i, (1 << 20) + i) : Request(kEcho, i, i);
  }
  WriteRaw(fd, burst);
  // Answers come in the order their handlers finished; each arrives whole.
  std::set<uint64_t> seen;
  for (uint64_t n = 0; n < kRequests; ++n) {
    const std::string head = ReadRaw(fd, 12, 10000);
    ASSERT_EQ(head.size(), 12u);
    uint64_t invoke;
    std::memcpy(&invoke, head.data() + 4, 8);
    ASSERT_LT(invoke, kRequests);
    EXPECT_TRUE(seen.insert(invoke).second) << invoke;
    if (invoke % 20 == 7) {
      const std::string expected = LargeAnswer(invoke, (1 << 20) + invoke);
      ASSERT_EQ(FirstDifference(head + ReadRaw(fd, expected.size() - 12, 10000), expected), "")
          << invoke;
    } else {
      ASSERT_EQ(head + ReadRaw(fd, 8, 10000), Answer(invoke, invoke + 1));
    }
  }
  EXPECT_TRUE(NothingMore(fd));
  EXPECT_EQ(WaitOutcomes(kRequests), std::vector<uint32_t>(kRequests, 0));
}

// Requests read in one go run on the thread that read them; one whose
// handler blocks that thread hands on those behind it, which are answered
// meanwhile.
TEST_F(ServerTransportTest, RequestsBehindABlockingHandlerAreAnsweredMeanwhile) {
  Start();
  const int fd = Connect();
  WriteRaw(fd, Request(kBlocking, 1, 1) + Request(kEcho, 2, 2) + Request(kEcho, 3, 3));
  EXPECT_EQ(ReadRaw(fd, 40), Answer(2, 3) + Answer(3, 4));
  Unblock();
  EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 2));
  EXPECT_EQ(WaitOutcomes(3), std::vector<uint32_t>(3, 0));
}

// The next request's read, waiting for the blocked handler's pass to end,
// goes on elsewhere.
TEST_F(ServerTransportTest, ARequestSentWhileTheOneBeforeItBlocksIsAnsweredMeanwhile) {
  Start();
  const int fd = Connect();
  WriteRaw(fd, Request(kBlocking, 1, 1));
  ASSERT_TRUE(WaitFor([this] { return running_.load() == 1; }));
  WriteRaw(fd, Request(kEcho, 2, 2));
  EXPECT_EQ(ReadRaw(fd, 20), Answer(2, 3));
  Unblock();
  EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 2));
  EXPECT_EQ(WaitOutcomes(2), std::vector<uint32_t>(2, 0));
}

// A call kept for the end of the pass waits for the requests read behind
// its own, and goes on with them when a handler blocks the pass's thread.
TEST_F(ServerTransportTest, CallsKeptForThePassEndRunAfterTheRequestsReadBehindThem) {
  Start();
  const int fd = Connect();
  WriteRaw(fd, Request(kDeferred, 1, 1));
  EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 2));
  WriteRaw(fd, Request(kDeferred, 2, 2) + Request(kEcho, 3, 3) + Request(kEcho, 4, 4));
  EXPECT_EQ(ReadRaw(fd, 60), Answer(3, 4) + Answer(4, 5) + Answer(2, 3));
  WriteRaw(fd, Request(kDeferred, 5, 5) + Request(kBlocking, 6, 6) + Request(kEcho, 7, 7));
  EXPECT_EQ(ReadRaw(fd, 40), Answer(7, 8) + Answer(5, 6));
  Unblock();
  EXPECT_EQ(ReadRaw(fd, 20), Answer(6, 7));
  EXPECT_EQ(WaitOutcomes(7), std::vector<uint32_t>(7, 0));
}

TEST_F(ServerTransportTest, ConnectionClosedMidBatchCompletesEveryRequestOnce) {
  Start();
  // Unbounded, so that every request is read while the answers pile up.
  manager_->SetMaxUnsentAnswerBytes(0);
  const int gone = Connect();
  // Answers pile up unread behind a large one; five wait in their handlers.
  std::string burst = Request(kLarge, 0, 8 << 20);
  for (uint64_t i = 1; i < 200; ++i) {
    burst += Request(i % 40 == 0 || i == 199 ? kHeld : kEcho, i, i);
  }
  WriteRaw(gone, burst);
  ASSERT_TRUE(WaitHeld(5));  // so every request has been read
  linger reset{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(gone);
  clients_.erase(std::find(clients_.begin(), clients_.end(), gone));
  ReleaseHeld();
  const std::vector<uint32_t> outcomes = WaitOutcomes(200);
  ASSERT_EQ(outcomes.size(), 200u);
  EXPECT_NE(std::count(outcomes.begin(), outcomes.end(), 0u), 200);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(WaitOutcomes(200).size(), 200u);

  const int other = Connect();
  WriteRaw(other, Request(kEcho, 1, 1) + Request(kEcho, 2, 2));
  EXPECT_EQ(ReadRaw(other, 40), Answer(1, 2) + Answer(2, 3));
}

TEST_F(ServerTransportTest, ConnectionClosedWhileARequestWaitsForASlotLetsStopFinish) {
  Start();
  manager_->SetMaxParallelRequests(1);
  const int gone = Connect();
  std::string burst = Request(kHeld, 0, 0);
  for (uint64_t i = 1; i < 20; ++i) burst += Request(kEcho, i, i);
  WriteRaw(gone, burst);
  ASSERT_TRUE(WaitHeld(1));
  linger reset{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(gone);
  clients_.erase(std::find(clients_.begin(), clients_.end(), gone));
  // The held request's slot passes to the one waiting behind it, whose
  // answer fails in turn; none may be left holding the manager.
  ReleaseHeld();
  EXPECT_GE(WaitOutcomes(2).size(), 2u);
  auto stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kWaitBound), std::future_status::ready);
  manager_.reset();
}

TEST_F(ServerTransportTest, StopWaitsForHandlerThenRefusesRequests) {
  Start();
  const int fd = Connect();
  WriteRaw(fd, Request(kHeld, 1, 0));
  ASSERT_TRUE(WaitHeld(1));
  auto stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout);
  ReleaseHeld();
  EXPECT_EQ(stopped.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(WaitOutcomes(1).size(), 1u);

  Awaited refused;
  manager_->ExecuteServerRequest(nullptr, {}, std::make_shared<Echo>(kEcho), refused.Get());
  const Outcome outcome = refused.Wait();
  EXPECT_EQ(outcome.code, 0x980009u);
  EXPECT_NE(outcome.text.find("Connection manager stopped."), std::string::npos) << outcome.text;
  manager_.reset();
}

TEST_F(ServerTransportTest, StopEndsConnectionThatStartsReadingDuringIt) {
  // A keep time far beyond the wait: Stop must not wait for it.
  Start(10 * kWaitBound);
  manager_->Gate();
  Connect();
  ASSERT_TRUE(manager_->WaitGated());
  auto stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  // Stop now waits for the gated connection's socket.
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);
  manager_->Ungate();
  EXPECT_EQ(stopped.wait_for(kWaitBound), std::future_status::ready);
  manager_.reset();
}

// The connection's next read may start only after its answer is out, so
// Stop can come before it.
TEST_F(ServerTransportTest, StopRightAfterAnAnswerEndsTheConnectionsNextRead) {
  Start(10 * kWaitBound);
  const int fd = Connect();
  WriteRaw(fd, Request(kEcho, 1, 1));
  EXPECT_EQ(ReadRaw(fd, 20), Answer(1, 2));
  auto stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  EXPECT_EQ(stopped.wait_for(kWaitBound), std::future_status::ready);
  manager_.reset();
}

// Held answers completed in a scope of deferred calls on a thread outside
// the pool, each one's completion releasing the next held answer, while
// passes on the pool answer a burst of pipelined requests of the same
// connection: every answer arrives once, the held ones in the order they
// were completed, and no completion waits on the writer that runs it.
TEST_F(ServerTransportTest, AnswersCompletedOffThePoolKeepTheirOrderBesidePasses) {
  constexpr uint64_t kHeldCount = 32;
  constexpr uint64_t kEchoed = 3000;
  constexpr uint64_t kFirstEcho = 1000;
  Start();
  manager_->SetMaxParallelRequests(kHeldCount + 16);
  // Shared with the hook, which may still run as the test ends. Each
  // completion is taken out when called: a kept one would hold the
  // connection, and Stop would wait for it.
  auto chain = std::make_shared<std::vector<RequestCompletion>>();
  auto next = std::make_shared<std::atomic<size_t>>(1);
  on_held_outcome_ = [chain, next] {
    const size_t at = next->fetch_add(1);
    if (at >= chain->size()) return;
    RequestCompletion done = std::move((*chain)[at]);
    done(Success());
  };
  const int fd = Connect();
  std::string held;
  for (uint64_t i = 0; i < kHeldCount; ++i) held += Request(kHeld, i, i);
  WriteRaw(fd, held);
  ASSERT_TRUE(WaitHeld(kHeldCount));
  std::vector<uint64_t> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chain->swap(held_);
    order.swap(held_values_);
  }
  std::string burst;
  for (uint64_t i = 0; i < kEchoed; ++i) burst += Request(kEcho, kFirstEcho + i, i);
  std::thread writer([fd, &burst] { WriteRaw(fd, burst, 512); });
  std::thread completer([first = std::move(chain->front())] {
    DeferredCalls scope;
    first(Success());
  });
  std::vector<uint64_t> held_seen;
  std::set<uint64_t> echoed_seen;
  for (uint64_t n = 0; n < kHeldCount + kEchoed; ++n) {
    const std::string answer = ReadRaw(fd, 20);
    ASSERT_EQ(answer.size(), 20u) << n;
    uint64_t invoke;
    std::memcpy(&invoke, answer.data() + 4, 8);
    if (invoke < kHeldCount) {
      EXPECT_EQ(answer, Answer(invoke, invoke + 1));
      held_seen.push_back(invoke);
    } else {
      EXPECT_EQ(answer, Answer(invoke, invoke - kFirstEcho + 1));
      EXPECT_TRUE(echoed_seen.insert(invoke).second) << invoke;
    }
  }
  writer.join();
  completer.join();
  EXPECT_EQ(held_seen, order);
  EXPECT_EQ(echoed_seen.size(), kEchoed);
  EXPECT_TRUE(NothingMore(fd));
  EXPECT_EQ(WaitOutcomes(kHeldCount + kEchoed).size(), kHeldCount + kEchoed);
}

TEST_F(ServerTransportTest, ManyConnectionsPipelineEveryAnswerOnce) {
  constexpr int kConnections = 64;
  constexpr int kRequests = 200;
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kConnections; ++c) {
    const int fd = Connect();
    clients.emplace_back([fd, c, &failures] {
      std::mt19937 random(c);
      std::string burst;
      for (uint64_t i = 0; i < kRequests; ++i) {
        const uint64_t delay = random() % 3;
        burst += Request(delay == 0 ? kEcho : kDelayed, i, delay == 0 ? i * 10 : delay);
      }
      WriteRaw(fd, burst, 1000);
      const std::string answers = ReadRaw(fd, 20 * kRequests);
      std::set<uint64_t> seen;
      for (size_t at = 0; at + 20 <= answers.size(); at += 20) {
        uint32_t code;
        uint64_t invoke;
        uint64_t answer;
        std::memcpy(&code, answers.data() + at, 4);
        std::memcpy(&invoke, answers.data() + at + 4, 8);
        std::memcpy(&answer, answers.data() + at + 12, 8);
        const bool echoed = answer == invoke * 10 + 1 || (answer >= 2 && answer <= 3);
        if (code != 0 || invoke >= kRequests || !echoed || !seen.insert(invoke).second) {
          ++failures;
        }
      }
      if (seen.size() != kRequests) ++failures;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs in a child with a low descriptor limit: the accept fails for lack of
// descriptors until some are freed, and is retried about a second later.
void ServeWithAFullTable() {
  Network::testing::RunningPool pool(2);
  std::string text = "<MetadataServer/>";
  text.append(2, '\0');
  Network::Multiplexer multiplexer;
  multiplexer.LoadConfiguration(
      *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
  multiplexer.Start();
  const rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  const Network::EndPoint end_point =
      Network::testing::Loopback(AF_INET, Network::testing::UnusedLoopbackPort());
  TestManager manager;
  manager.Configure(end_point, milliseconds(5000));
  manager.AddAcceptor(kEcho, [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                        const std::weak_ptr<Dispatcher>& dispatcher) {
    auto request = std::make_shared<Echo>(kEcho);
    Echo* echo = request.get();
    request->SetHandler(std::function<void()>([echo] { echo->answer = echo->value + 1; }));
    manager.ExecuteServerRequest(stream, dispatcher, std::move(request), nullptr);
  });
  manager.Start();
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  if (connect(client, end_point.GetData(), end_point.GetLength()) != 0) _exit(4);
  WriteRaw(client, Request(kEcho, 1, 1));
  if (!WaitFor([&manager] { return manager.FailedAccepts() > 0; })) _exit(7);
  // The lowest ones: those at the top of the table stay in the reserve kept
  // for files.
  for (int i = 0; i < 8; ++i) close(filler[i]);
  const auto freed = Clock::now();
  if (ReadRaw(client, 20) != Answer(1, 2)) _exit(5);
  // Not at once: the retry waits about a second.
  if (Clock::now() - freed < milliseconds(400)) _exit(6);
  _exit(0);
}

// Present when the undefined-behaviour checker tests dynamic types.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

TEST(ServerTransportDeathTest, AcceptRetriesAfterASecondWhenDescriptorsRunOut) {
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    // That checker reads an unknown vtable through a pipe, which a full
    // table refuses.
    GTEST_SKIP() << "needs a build without the dynamic type check (ThreadSanitizer, release)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithAFullTable(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Vardent::testing
