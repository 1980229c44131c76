#include "network/multiplexer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/console_test_util.h"
#include "common/scope_guard.h"
#include "common/thread.h"
#include "network/multiplexer_unit_epoll.h"
#include "network/multiplexer_unit_select.h"
#include "network/operation_test_util.h"

namespace Vardent::Network {
namespace {

using namespace std::chrono_literals;
using testing::CompletionLog;
using testing::RunningPool;
using testing::TestError;
using testing::TestOperation;
using Vardent::testing::kWaitBound;
using Vardent::testing::WaitFor;

std::shared_ptr<Xml::Section> Section(const std::string& inside) {
  std::string text = "<MetadataServer>" + inside + "</MetadataServer>";
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

std::string Options(int units, bool select,
                    const char* timeout = "<Milliseconds>20</Milliseconds>") {
  return std::string("<NetworkOptions><ThreadCount>") + std::to_string(units) +
         "</ThreadCount><InterruptTimeout>" + timeout + "</InterruptTimeout>" +
         (select ? "<UseSelect/>" : "") + "</NetworkOptions>";
}

// A connected pair of non-blocking stream sockets, closed at the end.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    if (local >= 0) close(local);
    if (peer >= 0) close(peer);
  }
  int local;
  int peer;
};

[[noreturn]] void ThrowSocketError(int error_number) {
  throw VARDENT_ERROR(0x9800E0, "network/test", 1, "Try", "socket failed: %1%", error_number);
}

// Steps over a descriptor in the way a socket's Try steps work.
std::function<bool()> SendAll(int fd, std::shared_ptr<std::string> data) {
  return [fd, data] {
    while (!data->empty()) {
      const ssize_t sent = send(fd, data->data(), data->size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN) return false;
        ThrowSocketError(errno);
      }
      data->erase(0, sent);
    }
    return true;
  };
}

std::function<bool()> ReceiveExactly(int fd, std::shared_ptr<size_t> remaining) {
  return [fd, remaining] {
    char buffer[4096];
    while (*remaining > 0) {
      const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), *remaining), 0);
      if (got == 0) throw VARDENT_ERROR(0x980190, "network/test", 1, "Try", "Peer disconnected.");
      if (got < 0) {
        if (errno == EAGAIN) return false;
        ThrowSocketError(errno);
      }
      *remaining -= got;
    }
    return true;
  };
}

std::function<bool()> WatchErrors(int fd) {
  return [fd]() -> bool {
    int pending = 0;
    socklen_t length = sizeof(pending);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
    if (pending == 0) {
      throw VARDENT_ERROR(0x9800D8, "network/test", 1, "OnException", "socket shutdown from peer");
    }
    ThrowSocketError(pending);
  };
}

// Fills the socket's send buffer until it would block.
void FillSendBuffer(int fd) {
  const std::string chunk(65536, 'x');
  while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
}

std::thread::id PoolWorker(RunningPool& pool) {
  std::promise<std::thread::id> id;
  pool.Get().Post([&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

struct Setting {
  bool select;
  int units;
};

std::string SettingName(const ::testing::TestParamInfo<Setting>& info) {
  return std::string(info.param.select ? "Select" : "Epoll") + std::to_string(info.param.units);
}

class MultiplexerTest : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    multiplexer_.LoadConfiguration(*Section(Options(GetParam().units, GetParam().select)));
    multiplexer_.Start();
    worker_ = PoolWorker(pool_);
  }
  void TearDown() override {
    multiplexer_.Stop();
    SetInterruptTimeout(100ms);
  }

  std::shared_ptr<TestOperation> Make(int id, bool write, WantedFlag flag,
                                      std::function<bool()> run,
                                      Clock::time_point deadline = Clock::time_point::max()) {
    return std::make_shared<TestOperation>(write, flag, log_.For(id), std::move(run), deadline);
  }
  void Add(int fd, const std::shared_ptr<TestOperation>& operation) {
    multiplexer_.Add(fd, OperationPtr(operation));
  }
  // The only completion of `id`, which ran on the pool's worker.
  uint32_t OnlyCode(int id) {
    const uint32_t code = log_.WaitCode(id);
    std::this_thread::sleep_for(5ms);
    const auto entries = log_.Of(id);
    EXPECT_EQ(entries.size(), 1u) << id;
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].thread, worker_) << id;
    }
    return code;
  }

  // In this order: the pool drains completions that write to the log.
  CompletionLog log_;
  RunningPool pool_{1};
  Multiplexer multiplexer_;
  std::thread::id worker_;
};

TEST_P(MultiplexerTest, FinishesInlineOrAfterReadiness) {
  SocketPair pair;
  auto sent =
      Make(1, true, kWantWrite, SendAll(pair.local, std::make_shared<std::string>(64, 'a')));
  Add(pair.local, sent);
  EXPECT_EQ(OnlyCode(1), 0u);
  EXPECT_EQ(sent->Attempts(), 1);

  // Waits for the rest of the bytes.
  auto receive =
      Make(2, false, kWantRead, ReceiveExactly(pair.peer, std::make_shared<size_t>(100)));
  Add(pair.peer, receive);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log_.Of(2).empty());
  ASSERT_EQ(send(pair.local, std::string(36, 'b').data(), 36, 0), 36);
  EXPECT_EQ(OnlyCode(2), 0u);

  // A second receive while one waits is refused once its attempt fails.
  auto first = Make(3, false, kWantRead, ReceiveExactly(pair.peer, std::make_shared<size_t>(10)));
  auto second = Make(4, false, kWantRead, ReceiveExactly(pair.peer, std::make_shared<size_t>(10)));
  Add(pair.peer, first);
  std::this_thread::sleep_for(30ms);  // the select unit takes it after its wait
  Add(pair.peer, second);
  EXPECT_EQ(OnlyCode(4), 0x9800fau);
  EXPECT_NE(log_.Of(4)[0].text.find("Read operation is already in progress for socket " +
                                    std::to_string(pair.peer)),
            std::string::npos);
  ASSERT_EQ(send(pair.local, std::string(10, 'c').data(), 10, 0), 10);
  EXPECT_EQ(OnlyCode(3), 0u);
}

// Each wait of a socket after the first, and a socket that gets the number
// of a closed one, must still hear of its readiness.
TEST_P(MultiplexerTest, WaitsAgainAndOnAReusedDescriptor) {
  auto pair = std::make_unique<SocketPair>();
  int id = 1;
  for (int round = 0; round < 3; ++round, ++id) {
    const int fd = pair->peer;
    Add(fd, Make(id, false, kWantRead, ReceiveExactly(fd, std::make_shared<size_t>(4))));
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(send(pair->local, "abcd", 4, 0), 4);
    EXPECT_EQ(OnlyCode(id), 0u) << round;
  }
  const int number = pair->peer;
  pair.reset();
  SocketPair next;  // the lowest free numbers come back
  const int reused = next.peer == number ? next.peer : next.local == number ? next.local : -1;
  ASSERT_NE(reused, -1);
  const int other = reused == next.peer ? next.local : next.peer;
  Add(reused, Make(id, false, kWantRead, ReceiveExactly(reused, std::make_shared<size_t>(4))));
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(send(other, "abcd", 4, 0), 4);
  EXPECT_EQ(OnlyCode(id), 0u);
}

TEST_P(MultiplexerTest, WatchesWaitForFailureOrYield) {
  SocketPair pair;
  auto watch = Make(1, true, kWantError, WatchErrors(pair.local));
  Add(pair.local, watch);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watch->Attempts(), 0);
  EXPECT_TRUE(log_.Of(1).empty());
  // Displaced by a send, it completes with success.
  auto send_op = Make(2, true, kWantWrite, [] { return false; });
  Add(pair.local, send_op);
  EXPECT_EQ(OnlyCode(1), 0u);
  multiplexer_.Cancel(pair.local, TestError());
  EXPECT_EQ(OnlyCode(2), 0x980777u);

  if (GetParam().select) return;  // a hang-up is no exceptional condition for pselect
  auto read_watch = Make(3, false, kWantError, WatchErrors(pair.peer));
  Add(pair.peer, read_watch);
  close(pair.local);
  pair.local = -1;
  EXPECT_EQ(OnlyCode(3), 0x9800D8u);
}

TEST_P(MultiplexerTest, CancelDuringDispatch) {
  for (const bool finishes : {false, true}) {
    SCOPED_TRACE(finishes ? "attempt finishes" : "attempt does not finish");
    SocketPair pair;
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool release = false;
    const int id = finishes ? 2 : 1;
    auto receive = Make(id, false, kWantRead, [&]() {
      std::unique_lock<std::mutex> lock(mutex);
      if (std::this_thread::get_id() == worker_) return false;
      if (!entered && pair.local >= 0) {
        char byte;
        if (recv(pair.local, &byte, 1, MSG_PEEK) <= 0) return false;
      }
      entered = true;
      condition.notify_all();
      condition.wait(lock, [&] { return release; });
      return finishes;
    });
    // The first attempt runs here, finds nothing and returns false.
    auto first_attempt = std::thread([&] { Add(pair.local, receive); });
    first_attempt.join();
    ASSERT_EQ(send(pair.peer, "x", 1, 0), 1);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(condition.wait_for(lock, kWaitBound, [&] { return entered; }));
    }
    // The unit's thread is inside the attempt.
    multiplexer_.Cancel(pair.local, TestError(0x980701));
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log_.Of(id).empty());
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    condition.notify_all();
    EXPECT_EQ(OnlyCode(id), finishes ? 0u : 0x980701u);
  }
}

TEST_P(MultiplexerTest, DeadlinesNeverFireEarly) {
  SocketPair pair;
  const Clock::time_point deadline = Clock::now() + 150ms;
  auto receive = Make(
      1, false, kWantRead, [] { return false; }, deadline);
  auto never = Make(2, true, kWantWrite, [] { return false; });
  Add(pair.local, receive);
  Add(pair.local, never);
  EXPECT_EQ(OnlyCode(1), 0x980192u);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_NE(log_.Of(1)[0].text.find("Socket " + std::to_string(pair.local) + " timeout."),
            std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log_.Of(2).empty());
  multiplexer_.Stop();
  EXPECT_EQ(OnlyCode(2), 0x980009u);
  EXPECT_NE(log_.Of(2)[0].text.find("Canceled."), std::string::npos);
}

TEST_P(MultiplexerTest, StopCancelsEverything) {
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    Add(pairs.back()->local, Make(2 * i, false, kWantRead, [] { return false; }));
    Add(pairs.back()->local, Make(2 * i + 1, true, kWantError, [] { return false; }));
  }
  std::this_thread::sleep_for(30ms);
  multiplexer_.Stop();
  for (int id = 0; id < 16; ++id) EXPECT_EQ(OnlyCode(id), 0x980009u);
  // Added after the stop: queued and never completed.
  Add(pairs[0]->local, Make(100, false, kWantRead, [] { return false; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log_.Of(100).empty());
}

// Operations, cancels and shut-down peers from several threads: every
// operation completes exactly once.
TEST_P(MultiplexerTest, StressMix) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::atomic<int> next_id{0};
  const auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRounds; ++round) {
      SocketPair pair;
      const int size = 1 + random() % 200000;
      const int base = next_id.fetch_add(3);
      auto sender =
          Make(base, true, kWantWrite,
               SendAll(pair.local, std::make_shared<std::string>(size, 's')), Clock::now() + 2s);
      auto receiver =
          Make(base + 1, false, kWantRead,
               ReceiveExactly(pair.peer, std::make_shared<size_t>(size)), Clock::now() + 2s);
      auto watch = Make(base + 2, false, kWantError, WatchErrors(pair.local));
      Add(pair.local, watch);
      Add(pair.peer, receiver);
      Add(pair.local, sender);
      switch (random() % 3) {
        case 0:
          multiplexer_.Cancel(pair.local, TestError());
          multiplexer_.Cancel(pair.peer, TestError());
          break;
        case 1:
          shutdown(pair.peer, SHUT_RDWR);
          break;
        default:
          break;
      }
      // Nothing may outlive its descriptor: the transfer ends first, then
      // the watch, which only a failure or a cancel ends.
      ASSERT_TRUE(WaitFor([&] { return !log_.Of(base).empty() && !log_.Of(base + 1).empty(); }))
          << "round " << round;
      multiplexer_.Cancel(pair.local, TestError());
      ASSERT_TRUE(WaitFor([&] { return !log_.Of(base + 2).empty(); })) << "round " << round;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1000 + i);
  for (std::thread& thread : threads) thread.join();
  std::this_thread::sleep_for(20ms);
  for (int id = 0; id < next_id.load(); ++id) EXPECT_EQ(log_.Of(id).size(), 1u) << id;
}

TEST_P(MultiplexerTest, AcceptsAndTransfersOverLoopbackTcp) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 128), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto accepted = std::make_shared<int>(-1);
  Add(listener, Make(1, false, kWantRead, [listener, accepted] {
        *accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (*accepted >= 0) return true;
        if (errno == EAGAIN) return false;
        ThrowSocketError(errno);
      }));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log_.Of(1).empty());
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int connected = connect(client, reinterpret_cast<sockaddr*>(&address), length);
  ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
  EXPECT_EQ(OnlyCode(1), 0u);

  const size_t size = 3 << 20;  // more than the socket buffers hold
  Add(*accepted,
      Make(2, false, kWantRead, ReceiveExactly(*accepted, std::make_shared<size_t>(size))));
  Add(client, Make(3, true, kWantWrite, SendAll(client, std::make_shared<std::string>(size, 't'))));
  EXPECT_EQ(OnlyCode(3), 0u);
  EXPECT_EQ(OnlyCode(2), 0u);
  close(client);
  close(*accepted);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Units, MultiplexerTest,
                         ::testing::Values(Setting{false, 1}, Setting{false, 4}, Setting{true, 1},
                                           Setting{true, 4}),
                         SettingName);

TEST(MultiplexerConfigurationTest, ReadsNetworkOptions) {
  struct Case {
    const char* name;
    std::string inside;
    uint32_t failure;
    size_t units;
    Clock::duration timeout;
  };
  const Case cases[] = {
      {"absent", "", 0, 1, 100ms},
      {"select only", "<NetworkOptions><UseSelect/></NetworkOptions>", 0x98001B, 0, 0ns},
      {"no threads", Options(0, false), 0x9801FF, 0, 0ns},
      {"9 us", Options(2, false, "<Microseconds>9</Microseconds>"), 0x9801FF, 0, 0ns},
      {"10 us", Options(2, false, "<Microseconds>10</Microseconds>"), 0, 2, 10us},
      {"select", Options(3, true, "<Seconds>1</Seconds><Milliseconds>5</Milliseconds>"), 0, 3,
       1005ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetInterruptTimeout(100ms);
    Multiplexer multiplexer;
    try {
      multiplexer.LoadConfiguration(*Section(c.inside));
      EXPECT_EQ(c.failure, 0u);
      EXPECT_EQ(multiplexer.GetUnitCount(), c.units);
      EXPECT_EQ(GetInterruptTimeout(), c.timeout);
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), c.failure);
      const std::string text = ErrorToText(error);
      EXPECT_NE(text.find(c.failure == 0x98001B ? "ThreadCount" : "ended with error"),
                std::string::npos)
          << text;
    }
  }
  SetInterruptTimeout(100ms);
}

TEST(MultiplexerConfigurationTest, DescriptorsSpreadByModulo) {
  Multiplexer multiplexer;
  multiplexer.LoadConfiguration(*Section(Options(4, false)));
  EXPECT_EQ(&multiplexer.UnitFor(5), &multiplexer.UnitFor(9));
  EXPECT_NE(&multiplexer.UnitFor(5), &multiplexer.UnitFor(6));
  SetInterruptTimeout(100ms);
}

TEST(MultiplexerConfigurationTest, TimeoutConversions) {
  EXPECT_EQ(MultiplexerUnitEpoll::TimeoutMilliseconds(500us), 0);
  EXPECT_EQ(MultiplexerUnitEpoll::TimeoutMilliseconds(1500ms), 1500);
  EXPECT_EQ(MultiplexerUnitEpoll::TimeoutMilliseconds(600h), INT_MAX);
  struct Case {
    Clock::duration timeout;
    time_t seconds;
    long nanoseconds;
  };
  for (const Case& c :
       {Case{500us, 0, 500000}, Case{1500ms, 1, 500000000}, Case{600h, 2160000, 0}}) {
    const timespec converted = MultiplexerUnitSelect::Timeout(c.timeout);
    EXPECT_EQ(converted.tv_sec, c.seconds);
    EXPECT_EQ(converted.tv_nsec, c.nanoseconds);
  }
}

TEST(MultiplexerConfigurationTest, EpollBits) {
  EXPECT_EQ(MultiplexerUnitEpoll::Registration(1),
            uint32_t{EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP});
  EXPECT_EQ(MultiplexerUnitEpoll::Registration(2), uint32_t{EPOLLOUT | EPOLLERR | EPOLLHUP});
  EXPECT_EQ(MultiplexerUnitEpoll::Registration(3),
            uint32_t{EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP});
  EXPECT_EQ(MultiplexerUnitEpoll::Registration(4), uint32_t{EPOLLERR | EPOLLHUP | EPOLLRDHUP});
  EXPECT_EQ(MultiplexerUnitEpoll::Translate(EPOLLIN | EPOLLRDHUP), 7);
  EXPECT_EQ(MultiplexerUnitEpoll::Translate(EPOLLHUP), 7);
  EXPECT_EQ(MultiplexerUnitEpoll::Translate(EPOLLIN | EPOLLOUT), 3);
  EXPECT_EQ(MultiplexerUnitEpoll::Translate(EPOLLOUT), 2);
}

// A started multiplexer of one unit over a pool of one worker.
class OneUnit {
 public:
  explicit OneUnit(bool select) {
    multiplexer.LoadConfiguration(*Section(Options(1, select)));
    multiplexer.Start();
  }
  ~OneUnit() {
    multiplexer.Stop();
    SetInterruptTimeout(100ms);
  }
  void Add(int fd, int id, bool write, WantedFlag flag, std::function<bool()> run) {
    multiplexer.Add(fd, std::make_shared<TestOperation>(write, flag, log.For(id), std::move(run)));
  }

  CompletionLog log;  // outlives the pool, whose completions write to it
  RunningPool pool{1};
  Multiplexer multiplexer;
};

TEST(MultiplexerDecisionTest, HalfClosedPeerWithBlockedSendDoesNotSpin) {
  OneUnit unit(false);
  SocketPair pair;
  FillSendBuffer(pair.local);
  ASSERT_EQ(shutdown(pair.peer, SHUT_WR), 0);
  unit.Add(pair.local, 1, true, kWantWrite,
           SendAll(pair.local, std::make_shared<std::string>(65536, 'x')));
  std::this_thread::sleep_for(30ms);
  const uint64_t before = unit.multiplexer.UnitFor(pair.local).GetPassCount();
  std::this_thread::sleep_for(300ms);
  // 20 ms waits: about 15 passes; a busy loop makes many thousands.
  EXPECT_LT(unit.multiplexer.UnitFor(pair.local).GetPassCount() - before, 40u);
  EXPECT_TRUE(unit.log.Of(1).empty());
  unit.multiplexer.Cancel(pair.local, TestError());
  EXPECT_EQ(unit.log.WaitCode(1), 0x980777u);
}

TEST(MultiplexerDecisionTest, SignalStaysPendingDuringSelectWait) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
  {
    // Every thread made from here on inherits the blocked signal, as the
    // service's threads inherit the main thread's mask.
    OneUnit unit(true);
    SocketPair pair;
    unit.Add(pair.local, 1, false, kWantRead, [] { return false; });
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    std::this_thread::sleep_for(100ms);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGUSR1));
  }
  const timespec none{0, 0};
  EXPECT_EQ(sigtimedwait(&usr1, nullptr, &none), SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(MultiplexerDecisionTest, SelectRefusesDescriptorsBeyondItsSets) {
  constexpr int kHigh = 1500;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur <= kHigh) {
    if (limit.rlim_max <= kHigh) GTEST_SKIP() << "open-files limit below " << kHigh;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  OneUnit unit(true);
  SocketPair pair;
  ASSERT_EQ(dup2(pair.local, kHigh), kHigh);
  unit.Add(kHigh, 1, false, kWantError, [] { return false; });
  unit.Add(kHigh, 2, true, kWantWrite, [] { return false; });
  EXPECT_EQ(unit.log.WaitCode(1), 0x980002u);
  EXPECT_EQ(unit.log.WaitCode(2), 0x980002u);
  EXPECT_NE(unit.log.Of(1)[0].text.find("Socket 1500 cannot be watched"), std::string::npos)
      << unit.log.Of(1)[0].text;
  close(kHigh);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(MultiplexerDecisionTest, RefusedRegistrationFinishesTheOperation) {
  std::vector<std::string> lines;
  std::mutex mutex;
  SetConsoleHandlers(nullptr, [&](Trace::Text&& message, Trace::Params&&) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(message.Get());
  });
  {
    OneUnit unit(false);
    char path[] = "/tmp/multiplexer_test_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    unit.Add(file, 1, false, kWantError, [] { return false; });
    EXPECT_EQ(unit.log.WaitCode(1), 0x980002u);
    close(file);
  }
  SetConsoleHandlers(nullptr, nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "epoll_ctl(): Socket %1%, change from %x2% to %x3% failed with error {%4%}.");
}

// An epoll unit that, once armed, cancels a descriptor right after the wait
// that reported it and before the report is matched: the window in which
// another thread's cancel meets an event already taken from the kernel.
class CancelBetweenWaitAndMatch : public MultiplexerUnitEpoll {
 public:
  void Arm(int descriptor) { target_.store(descriptor); }
  bool Fired() const { return fired_.load(); }

 protected:
  std::vector<IoEvent> WaitIO() override {
    std::vector<IoEvent> events = MultiplexerUnitEpoll::WaitIO();
    for (const IoEvent& event : events) {
      int expected = event.descriptor;
      if (target_.compare_exchange_strong(expected, -1)) {
        // Said first: the cancel's completion may wake the test at once.
        fired_.store(true);
        Cancel(event.descriptor, TestError());
      }
    }
    return events;
  }

 private:
  std::atomic<int> target_{-1};
  std::atomic<bool> fired_{false};
};

// The report is dropped with its diagnostic, the cancel alone completes the
// operation, and the descriptor's next wait still hears the readiness that
// the dropped report used up.
TEST(MultiplexerDecisionTest, CancelBetweenWaitAndMatchDropsTheReport) {
  Vardent::testing::StderrLines console(
      [](const Trace::Text& message, const Trace::Params&) { return std::string(message.Get()); });
  {
    CompletionLog log;
    RunningPool pool{1};
    CancelBetweenWaitAndMatch unit;
    unit.Start();
    SocketPair pair;
    auto first = std::make_shared<size_t>(4);
    unit.Add(pair.peer, std::make_shared<TestOperation>(false, kWantRead, log.For(1),
                                                        ReceiveExactly(pair.peer, first)));
    unit.Arm(pair.peer);
    ASSERT_EQ(send(pair.local, "abcd", 4, 0), 4);
    EXPECT_EQ(log.WaitCode(1), 0x980777u);
    EXPECT_TRUE(unit.Fired());
    EXPECT_EQ(*first, 4u);  // never attempted
    // The cancel completes before the loop matches the report: an operation
    // added in between would take the report.
    ASSERT_TRUE(WaitFor([&] { return !console.Lines().empty(); }));

    auto second = std::make_shared<size_t>(4);
    unit.Add(pair.peer, std::make_shared<TestOperation>(false, kWantRead, log.For(2),
                                                        ReceiveExactly(pair.peer, second)));
    EXPECT_EQ(log.WaitCode(2), 0u);
    EXPECT_EQ(*second, 0u);
    unit.Stop();
    EXPECT_EQ(log.Of(1).size(), 1u);
  }
  const std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "No operations for stream %1% registered (io event %2%).");
}

TEST(MultiplexerLifetimeTest, DroppedOperationsMayCancelWhileTheUnitsGo) {
  OneUnit unit(true);
  SocketPair pair;
  unit.multiplexer.Stop();
  // An operation whose socket cancels from its destructor, as sockets do.
  const int fd = pair.local;
  auto socket =
      std::make_shared<ScopeGuard>([fd] { Multiplexer::Instance()->Cancel(fd, TestError()); });
  unit.Add(fd, 1, false, kWantRead, [socket] { return false; });
  socket.reset();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(unit.log.Of(1).empty());
  // The multiplexer goes first with the unit; nothing may crash or complete.
}

// Completions that the unit's own threads run (their operations were added
// through AddHere) and that block, whether they say so first or not, keep
// no other descriptor of the unit waiting, also when all but one of its
// threads are held so; a stop meanwhile still cancels what waits. The
// follow-up of one that says so goes with the loop to a standby, not to a
// pool worker.
TEST(MultiplexerDecisionTest, ABlockedCompletionOnTheUnitsThreadHoldsUpNoOtherDescriptor) {
  for (const bool says_so : {true, false}) {
    SCOPED_TRACE(says_so);
    OneUnit unit(false);
    const std::thread::id worker = PoolWorker(unit.pool);
    SocketPair blocked[MultiplexerUnit::kStandbys];
    SocketPair second;
    SocketPair traffic[4];
    int traffic_id = 100;
    // One release per held completion, set at the end.
    std::vector<std::promise<void>> holds;
    ThreadPool& pool = unit.pool.Get();
    std::set<std::thread::id> held;
    for (SocketPair& first : blocked) {
      // Until one runs on a thread of the unit not held yet: the standbys
      // are made on the first pass, and a completion is kept only while a
      // standby waits. One that says it blocks only after it has run
      // through a whole tick (a loaded machine may stall it that long) has
      // already lost the loop, and its follow-up goes to the pool by
      // design: that attempt's thread is let go and another is made.
      std::thread::id ran_here;
      ASSERT_TRUE(WaitFor([&] {
        auto ran = std::make_shared<std::promise<std::thread::id>>();
        auto follow_up = std::make_shared<std::promise<std::thread::id>>();
        std::promise<void> hold;
        const std::shared_future<void> released = hold.get_future().share();
        auto blocking = std::make_shared<TestOperation>(
            false, kWantRead,
            [ran, released, worker, says_so, follow_up, &pool](const Error&) {
              const std::thread::id thread = std::this_thread::get_id();
              ran->set_value(thread);
              if (thread == worker) return;
              if (says_so) {
                pool.Post([follow_up] { follow_up->set_value(std::this_thread::get_id()); });
                AsyncExecutor::ReleaseFollowUp();
              }
              released.wait();
            },
            ReceiveExactly(first.local, std::make_shared<size_t>(1)));
        std::future<std::thread::id> ran_on = ran->get_future();
        unit.multiplexer.AddHere(first.local, blocking);
        EXPECT_EQ(send(first.peer, "x", 1, 0), 1);
        if (ran_on.wait_for(kWaitBound) != std::future_status::ready) return false;
        ran_here = ran_on.get();
        if (ran_here == worker) return false;
        if (says_so) {
          std::future<std::thread::id> follow_up_ran = follow_up->get_future();
          if (follow_up_ran.wait_for(kWaitBound) != std::future_status::ready) {
            ADD_FAILURE() << "the follow-up never ran";
          } else if (follow_up_ran.get() == worker) {
            hold.set_value();
            return false;
          }
        }
        holds.push_back(std::move(hold));
        return true;
      }));
      EXPECT_TRUE(held.insert(ran_here).second);
      // Reads on several descriptors at once, for a few ticks of the
      // standbys: a second thread running the loop would take reports of
      // the first.
      for (int round = 0; round < 100; ++round) {
        for (SocketPair& pair : traffic) {
          unit.Add(pair.local, ++traffic_id, false, kWantRead,
                   ReceiveExactly(pair.local, std::make_shared<size_t>(1)));
          ASSERT_EQ(send(pair.peer, "t", 1, 0), 1);
        }
        for (int id = traffic_id - static_cast<int>(std::size(traffic)) + 1; id <= traffic_id;
             ++id) {
          ASSERT_EQ(unit.log.WaitCode(id), 0u);
        }
      }
    }
    unit.Add(second.local, 2, false, kWantRead,
             ReceiveExactly(second.local, std::make_shared<size_t>(1)));
    EXPECT_EQ(send(second.peer, "y", 1, 0), 1);
    EXPECT_EQ(unit.log.WaitCode(2), 0u);
    unit.Add(second.local, 3, false, kWantRead,
             ReceiveExactly(second.local, std::make_shared<size_t>(1)));
    std::thread stopper([&unit] { unit.multiplexer.Stop(); });
    EXPECT_EQ(unit.log.WaitCode(3), 0x980009u);
    for (std::promise<void>& hold : holds) hold.set_value();
    stopper.join();
  }
}

TEST(MultiplexerDecisionTest, FailedStartStopsTheUnitsStarted) {
  RunningPool pool{1};
  Multiplexer multiplexer;
  multiplexer.LoadConfiguration(*Section(Options(3, false)));
  int started = 0;
  multiplexer.SetThreadFactory([&started](std::function<void()> loop) {
    if (++started == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(loop));
  });
  EXPECT_THROW(multiplexer.Start(), std::system_error);
  EXPECT_EQ(started, 2);
  SetInterruptTimeout(100ms);
  // Destroying the multiplexer now must not meet a joinable thread.
}

}  // namespace
}  // namespace Vardent::Network
