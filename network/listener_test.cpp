// The listener over loopback: busy addresses, stop, counts, a stop racing accepts, a full table.
#include "network/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "common/job.h"
#include "network/socket_test_util.h"
#include "statistics/statistic_test_util.h"

namespace Vardent::Network {
namespace {

using testing::Awaited;
using testing::LocalOf;
using testing::Loopback;
using testing::Outcome;
using testing::SocketTest;
using Vardent::testing::kWaitBound;
using Vardent::testing::WaitFor;

// What one accept's callback received.
struct Accepted {
  Awaited awaited;
  std::shared_ptr<AsyncStream> stream;

  ConnectCallback Get() {
    Completion completion = awaited.Get();
    return [this, completion](const std::shared_ptr<AsyncStream>& accepted, const Error& error) {
      stream = accepted;
      completion(error);
    };
  }
};

// A blocking client connected (or connecting) to `end_point`; -1 on failure.
int ConnectTo(const EndPoint& end_point) {
  const int fd = socket(end_point.GetData()->sa_family, SOCK_STREAM, 0);
  if (connect(fd, end_point.GetData(), end_point.GetLength()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using ListenerTest = SocketTest;

TEST_F(ListenerTest, AcceptsOverIpv4AndIpv6AndRefusesABusyAddress) {
  for (const int family : {AF_INET, AF_INET6}) {
    auto listener = NewListener(family);
    const EndPoint bound = LocalOf(listener->GetHandle());
    const int client = ConnectTo(bound);
    ASSERT_GE(client, 0);
    Accepted accepted;
    listener->StartAcception(accepted.Get(), nullptr);
    const Outcome outcome = accepted.awaited.Wait();
    EXPECT_EQ(outcome.code, 0u) << outcome.text;
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    ASSERT_TRUE(accepted.stream);
    EXPECT_EQ(accepted.stream->GetPeer().ToString(), LocalOf(client).ToString());
    close(client);

    Listener busy;
    const Error error = Vardent::testing::ErrorOf([&] { busy.Listen(bound); });
    EXPECT_EQ(error.GetCode(), 0x9800DCu);
    EXPECT_EQ(Vardent::testing::CauseOf(error), EADDRINUSE);
    listener->Stop();
  }
}

TEST_F(ListenerTest, StopEndsTheWaitingAcceptAndLaterOnesReportTheStop) {
  auto listener = NewListener();
  const int descriptor = listener->GetHandle();
  Accepted waiting;
  listener->StartAcception(waiting.Get(), nullptr);
  EXPECT_FALSE(waiting.awaited.Done());
  listener->Stop();
  const Outcome stopped = waiting.awaited.Wait();
  EXPECT_EQ(stopped.code, 0x980009u);
  EXPECT_NE(stopped.text.find("Stop listen."), std::string::npos) << stopped.text;
  ASSERT_TRUE(waiting.stream);
  EXPECT_EQ(waiting.stream->GetHandle(), -1);
  // Closed once the engine has let the accept go.
  EXPECT_TRUE(WaitFor([&] { return fcntl(descriptor, F_GETFD) == -1; }));
  EXPECT_EQ(listener->GetHandle(), -1);
  listener->Stop();  // nothing to stop

  for (auto idle : {listener, std::make_shared<Listener>()}) {
    Accepted refused;
    idle->StartAcception(refused.Get(), nullptr);
    const Outcome outcome = refused.awaited.Wait();
    EXPECT_EQ(outcome.code, 0x9801FEu);
    EXPECT_NE(outcome.text.find("Impossible to accept, object is destroyed."), std::string::npos);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_FALSE(refused.stream);
  }
}

// The owner's Stop waits on its job guard; a refused accept's posted call
// runs on that owner, so it must keep the guard until it has run.
TEST_F(ListenerTest, ARefusedAcceptHoldsItsGuardUntilItsCallHasRun) {
  auto idle = std::make_shared<Listener>();
  JobTracker tracker;
  std::atomic<bool> called{false};
  idle->StartAcception(
      [&called](const std::shared_ptr<AsyncStream>&, const Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        called = true;
      },
      tracker.GetGuard());
  tracker.WaitAll();
  EXPECT_TRUE(called);
}

TEST_F(ListenerTest, CountsInboundSocketsWhileTheyLive) {
  Vardent::testing::TempDir dir;
  StatisticLib::testing::ManualStatistic statistic;
  statistic.LoadConfiguration(
      *StatisticLib::testing::ServiceSection(StatisticLib::testing::StatisticSection(
          dir / "stats", 1, "<Chain><Equal>TCP_Inbound</Equal><Last/></Chain>")));
  statistic.SetRunning(true);
  int dumps = 0;
  auto dump = [&] {
    EXPECT_TRUE(statistic.RunPass(Clock::now() + std::chrono::hours(++dumps)));
    return StatisticLib::testing::WithoutTimestamp(Vardent::testing::ReadFile(dir / "stats"));
  };

  auto listener = NewListener();
  const int client = ConnectTo(LocalOf(listener->GetHandle()));
  auto connected = std::make_unique<Accepted>();
  listener->StartAcception(connected->Get(), nullptr);
  EXPECT_EQ(connected->awaited.Wait().code, 0u);
  auto waiting = std::make_unique<Accepted>();
  listener->StartAcception(waiting->Get(), nullptr);
  EXPECT_EQ(dump(), "TCP_Inbound=2\n");

  listener->Stop();
  EXPECT_EQ(waiting->awaited.Wait().code, 0x980009u);
  waiting.reset();
  connected.reset();
  close(client);
  // A dump shows only what changed since the last one, so the answer is kept.
  bool released = false;
  EXPECT_TRUE(WaitFor([&] { return released || (released = dump() == "TCP_Inbound=0\n"); }));
  statistic.Stop();
}

// Stops race accepts on the I/O thread while clients connect and other
// threads open listening sockets of their own, whose numbers may reuse the
// stopped one's. An accept must never take a connection from them.
TEST_F(ListenerTest, StopRacingAcceptsTakesNoStrangersConnection) {
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::atomic<int> stolen{0};
  std::thread stranger([&] {
    while (!done.load()) {
      const int listening = socket(AF_INET, SOCK_STREAM, 0);
      const EndPoint any = Loopback();
      bind(listening, any.GetData(), any.GetLength());
      listen(listening, 4);
      const int client = ConnectTo(LocalOf(listening));
      pollfd ready{listening, POLLIN, 0};
      const int accepted = poll(&ready, 1, static_cast<int>(kWaitBound.count())) == 1
                               ? accept(listening, nullptr, nullptr)
                               : -1;
      if (accepted < 0) stolen.fetch_add(1);
      if (accepted >= 0) close(accepted);
      if (client >= 0) close(client);
      close(listening);
    }
  });
  std::mt19937 random(7);
  for (int round = 0; round < kRounds; ++round) {
    auto listener = NewListener();
    const EndPoint bound = LocalOf(listener->GetHandle());
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> foreign{0};
    std::function<void()> arm;
    arm = [&, listener] {
      started.fetch_add(1);
      listener->StartAcception(
          [&, listener](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
            if (error.GetCode() == 0) {
              if (LocalOf(stream->GetHandle()).ToString() != bound.ToString()) {
                foreign.fetch_add(1);
              }
              arm();
            }
            finished.fetch_add(1);
          },
          nullptr);
    };
    arm();
    std::thread clients([&] {
      for (int i = 0; i < 8; ++i) {
        const int fd = ConnectTo(bound);
        if (fd >= 0) close(fd);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    listener->Stop();
    clients.join();
    EXPECT_TRUE(WaitFor([&] { return finished.load() == started.load(); }));
    EXPECT_EQ(foreign.load(), 0);
    arm = nullptr;
  }
  done.store(true);
  stranger.join();
  EXPECT_EQ(stolen.load(), 0);
}

// The code an accept reports; a callback that renders nothing (see below).
uint32_t AcceptCode(Listener& listener) {
  auto code = std::make_shared<std::promise<uint32_t>>();
  listener.StartAcception([code](const std::shared_ptr<AsyncStream>&,
                                 const Error& error) { code->set_value(error.GetCode()); },
                          nullptr);
  auto future = code->get_future();
  if (future.wait_for(kWaitBound) != std::future_status::ready) return ~0u;
  return future.get();
}

// Runs in a child with a low descriptor limit: the engine and the listener
// are made there, the table is filled, and one descriptor is freed.
void AcceptWithAFullTable() {
  testing::RunningPool pool(2);
  std::string text = "<MetadataServer/>";
  text.append(2, '\0');
  Multiplexer multiplexer;
  multiplexer.LoadConfiguration(
      *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
  multiplexer.Start();
  const rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  auto listener = std::make_shared<Listener>();
  listener->Listen(Loopback());
  const int client = ConnectTo(LocalOf(listener->GetHandle()));
  if (client < 0) _exit(3);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  if (AcceptCode(*listener) != 0x9800D9u) _exit(4);
  close(filler.back());
  if (AcceptCode(*listener) != 0) _exit(5);
  listener->Stop();
  multiplexer.Stop();
  _exit(0);
}

// Present when the undefined-behaviour checker tests dynamic types.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

TEST(ListenerDeathTest, FullDescriptorTableIsReportedAndPasses) {
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
    // That checker reads an unknown vtable through a pipe, which a full table
    // refuses, and then reports the object as broken.
    GTEST_SKIP() << "needs a build without the dynamic type check (ThreadSanitizer, release)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptWithAFullTable(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Vardent::Network
