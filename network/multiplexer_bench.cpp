// Cost the engine adds to an operation finished inline, and the cost of one
// pass when many idle descriptors wait with deadlines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer.h"
#include "common/thread_pool.h"
#include "network/multiplexer.h"
#include "network/operation.h"
#include "network/operation_queue.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace Vardent::Network {
namespace {

constexpr size_t kMessageSize = 64;
constexpr int kDrainEvery = 256;  // sends between empties of the peer

std::shared_ptr<Xml::Section> Section(const std::string& inside) {
  std::string text = "<MetadataServer>" + inside + "</MetadataServer>";
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

// The thread pool and one started epoll unit, for one benchmark.
class Engine {
 public:
  explicit Engine(const char* interrupt_timeout) {
    pool_.LoadConfiguration(*Section("<ThreadCount>2</ThreadCount>"));
    pool_.Start();
    multiplexer_.LoadConfiguration(
        *Section(std::string("<NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout>") +
                 interrupt_timeout + "</InterruptTimeout></NetworkOptions>"));
    multiplexer_.Start();
  }
  ~Engine() {
    multiplexer_.Stop();
    pool_.Stop();
    SetInterruptTimeout(std::chrono::milliseconds(100));
  }
  Multiplexer& Get() { return multiplexer_; }

 private:
  ThreadPool pool_;
  Multiplexer multiplexer_;
};

struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    local = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    close(local);
    close(peer);
  }
  int local;
  int peer;
};

void Drain(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
}

bool SendMessage(int fd, const char* data) {
  iovec piece{const_cast<char*>(data), kMessageSize};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(kMessageSize);
}

class SendOperation : public BaseOperation<true> {
 public:
  SendOperation(Completion&& completion, int fd, const char* data)
      : BaseOperation<true>(std::move(completion), Clock::time_point::max()),
        fd_(fd),
        data_(data) {}
  bool Run() override { return SendMessage(fd_, data_); }
  WantedFlag GetWantedFlag() override { return kWantWrite; }
  bool IsReplaceable() override { return false; }

 private:
  int fd_;
  const char* data_;
};

// A receive that reads what is there and keeps waiting.
class IdleReceive : public BaseOperation<false> {
 public:
  IdleReceive(int fd, Clock::time_point deadline)
      : BaseOperation<false>([](const Error&) {}, deadline), fd_(fd) {}
  bool Run() override {
    Drain(fd_);
    return false;
  }
  WantedFlag GetWantedFlag() override { return kWantRead; }
  bool IsReplaceable() override { return false; }

 private:
  int fd_;
};

void BM_BareSendmsg(benchmark::State& state) {
  Pair pair;
  const std::string data(kMessageSize, 'm');
  int sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendMessage(pair.local, data.data()));
    if (++sent % kDrainEvery == 0) Drain(pair.peer);
  }
}
BENCHMARK(BM_BareSendmsg);

// The same send through Multiplexer::Add: finished inline, its completion
// posted to the pool and run there.
void BM_InlineAdd(benchmark::State& state) {
  Pair pair;
  Engine engine("<Milliseconds>100</Milliseconds>");
  const std::string data(kMessageSize, 'm');
  std::atomic<int64_t> completed{0};
  int64_t sent = 0;
  for (auto _ : state) {
    engine.Get().Add(pair.local, std::make_shared<SendOperation>(
                                     [&completed](const Error&) { completed.fetch_add(1); },
                                     pair.local, data.data()));
    if (++sent % kDrainEvery == 0) Drain(pair.peer);
  }
  while (completed.load() < sent) std::this_thread::yield();
}
BENCHMARK(BM_InlineAdd);

// The same without a completion: the engine's own share, without the pool's.
void BM_InlineAddWithoutCompletion(benchmark::State& state) {
  Pair pair;
  Engine engine("<Milliseconds>100</Milliseconds>");
  const std::string data(kMessageSize, 'm');
  int64_t sent = 0;
  for (auto _ : state) {
    engine.Get().Add(pair.local,
                     std::make_shared<SendOperation>(Completion(), pair.local, data.data()));
    if (++sent % kDrainEvery == 0) Drain(pair.peer);
  }
}
BENCHMARK(BM_InlineAddWithoutCompletion);

// One readiness event and its whole pass, with state.range(0) other
// descriptors waiting idle for data with deadlines an hour away.
void BM_OneEventPass(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(idle) + 64) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Made before the engine, so that its stop cancels before they close.
  std::vector<std::unique_ptr<Pair>> pairs(idle / 2);
  Pair active;
  Engine engine("<Seconds>10</Seconds>");
  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  for (auto& pair : pairs) {
    pair = std::make_unique<Pair>();
    engine.Get().Add(pair->local, std::make_shared<IdleReceive>(pair->local, deadline));
    engine.Get().Add(pair->peer, std::make_shared<IdleReceive>(pair->peer, deadline));
  }
  engine.Get().Add(active.local, std::make_shared<IdleReceive>(active.local, deadline));
  MultiplexerUnit& unit = engine.Get().UnitFor(active.local);
  const char byte = 'e';
  for (auto _ : state) {
    const uint64_t before = unit.GetPassCount();
    if (send(active.peer, &byte, 1, 0) != 1) std::abort();
    while (unit.GetPassCount() == before) {
    }
  }
}
BENCHMARK(BM_OneEventPass)->Arg(0)->Arg(10000)->UseRealTime();

// The deadline sweep of a pass alone, with state.range(0) operations whose
// deadlines are an hour away: none is visited.
void BM_DeadlineSweep(benchmark::State& state) {
  OperationQueue queue;
  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  for (int descriptor = 0; descriptor < state.range(0); ++descriptor) {
    OperationPtr operation = std::make_shared<IdleReceive>(-1, deadline);
    queue.Add(descriptor, operation);
  }
  CompletionBatch batch;
  for (auto _ : state) benchmark::DoNotOptimize(queue.FinishExpired(batch));
}
BENCHMARK(BM_DeadlineSweep)->Arg(0)->Arg(10000);

}  // namespace
}  // namespace Vardent::Network
