// Round trips of short requests from the client transport to the server
// transport over loopback, with a trivial handler: one endpoint with 1, 16
// and 256 requests in flight, and 64 endpoints with 16 in flight each.
// Counters: round trips per second, the median round trip, and the process
// CPU (client and server together) per round trip.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/request_task.h"
#include "network/free_port_test_util.h"
#include "network/multiplexer.h"
#include "xml/tree_builder.h"

namespace Vardent {
namespace {

constexpr uint64_t kEcho = 0x42;
constexpr int kRoundTrips = 50000;

// Runs during static initialisation, before main starts any thread. Threads inherit their
// creator's signal mask, so the pool and multiplexer threads block SIGPIPE too, and a write to a
// closed socket fails with EPIPE instead of ending the process.
const bool kSigpipeBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Both ends use this one class: the client fills `value` and reads `answer`, the acceptor's
// handler does the reverse. std::tie passes references, so a task can read a field or store into
// it.
class Echo : public BasicRequestT<kEcho> {
 public:
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(value)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(answer)); }
  uint64_t value = 0;
  uint64_t answer = 0;
};

std::shared_ptr<Xml::Section> Section(const std::string& content) {
  std::string text = "<MetadataServer>" + content + "</MetadataServer>";
  // Both zero bytes are counted in the size passed on below.
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

// Below the ephemeral range, so that the client's own connections cannot
// take it before the server listens.
Network::EndPoint FreePort() {
  return Network::EndPoint("127.0.0.1:" + std::to_string(Network::testing::UnusedLoopbackPort()));
}

// The server listens on 64 ports; the same manager sends the requests.
class Server : public ConnectionManagerImpl {
 public:
  explicit Server(const std::vector<Network::EndPoint>& end_points) {
    listen_interfaces_ = end_points;
    keep_connection_time_ = std::chrono::seconds(60);
  }
};

class Engine {
 public:
  static constexpr int kEndPoints = 64;

  Engine() {
    // These two settings are process-wide and are made before any connection exists. Sixty seconds
    // keeps connections open across the pauses between runs.
    Network::AsyncStream::SetDefaultTimeout(std::chrono::seconds(60));
    SetKeepConnectionTime(std::chrono::seconds(60));
    pool_.LoadConfiguration(*Section("<ThreadCount>4</ThreadCount>"));
    pool_.Start();
    multiplexer_.LoadConfiguration(
        *Section("<NetworkOptions><ThreadCount>2</ThreadCount><InterruptTimeout><Milliseconds>100"
                 "</Milliseconds></InterruptTimeout></NetworkOptions>"));
    multiplexer_.Start();
    // Filled before the server starts and left unchanged afterwards, so completions on pool
    // threads index it without a lock.
    for (int i = 0; i < kEndPoints; ++i) end_points_.push_back(FreePort());
    server_ = std::make_unique<Server>(end_points_);
    server_->AddAcceptor(kEcho, [this](const std::shared_ptr<Network::AsyncStream>& stream,
                                       const std::weak_ptr<Dispatcher>& dispatcher) {
      auto request = std::make_shared<Echo>();
      Echo* echo = request.get();
      // The handler takes a raw pointer because a shared one, held by the request's own handler,
      // would keep the request alive for ever. Adding 1 tells a real answer from an untouched
      // field: value 0 must come back as 1.
      request->SetHandler(std::function<void()>([echo] { echo->answer = echo->value + 1; }));
      server_->ExecuteServerRequest(stream, dispatcher, std::move(request), RequestCompletion());
    });
    server_->Start();
  }
  // Reverse of the start order: the server finishes its requests while the threads that serve them
  // still run.
  ~Engine() {
    server_->Stop();
    multiplexer_.Stop();
    pool_.Stop();
  }

  // `total` round trips over the first `end_points` ports with `in_flight`
  // outstanding on each; returns the round trips' durations in nanoseconds.
  std::vector<int64_t> Run(int end_points, int in_flight, int total) {
    // Sized up front so that each completion writes its own slot, with no lock and no
    // reallocation.
    std::vector<int64_t> durations(static_cast<size_t>(total));
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::function<void(int)> launch = [&](int port) {
      // Hands out each index once. Every chain of launches ends on its first index past the end:
      // 1024 chains over 50000 trips leave `next` at 51024.
      const int index = next.fetch_add(1);
      if (index >= total) return;
      auto request = std::make_shared<Echo>();
      request->value = static_cast<uint64_t>(index);
      const auto start = std::chrono::steady_clock::now();
      // The completion outlives this call of `launch`, so it copies `request`, `start`, `index`
      // and `port`; what it takes by reference belongs to Run.
      server_->ExecuteClientRequest(
          end_points_[static_cast<size_t>(port)], request,
          [&, request, start, index, port](const Error& error) {
            if (error.GetCode() != 0 || request->answer != request->value + 1) std::abort();
            durations[static_cast<size_t>(index)] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
            // Must precede the count below: once `done` reaches `total`, Run may return and
            // destroy `next` and `launch`.
            launch(port);
            if (done.fetch_add(1) + 1 == total) {
              std::lock_guard<std::mutex> lock(mutex);
              finished.notify_all();
            }
          });
    };
    for (int port = 0; port < end_points; ++port) {
      for (int i = 0; i < in_flight; ++i) launch(port);
    }
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done.load() == total; });
    return durations;
  }

 private:
  ThreadPool pool_;
  Network::Multiplexer multiplexer_;
  std::vector<Network::EndPoint> end_points_;
  std::unique_ptr<Server> server_;
};

Engine& GetEngine() {
  static Engine* engine = new Engine();  // lives to the process end
  return *engine;
}

// User plus system time of all threads in the process, which is why client and server work are
// counted together.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RoundTrips(benchmark::State& state) {
  Engine& engine = GetEngine();
  const int end_points = static_cast<int>(state.range(0));
  const int in_flight = static_cast<int>(state.range(1));
  // Outside the timed loop, so connection set-up does not enter the figures.
  engine.Run(end_points, in_flight, 2000);  // connections up
  std::vector<int64_t> all;
  double cpu = 0;
  int64_t trips = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    std::vector<int64_t> durations = engine.Run(end_points, in_flight, kRoundTrips);
    cpu += CpuSeconds() - before;
    trips += kRoundTrips;
    all.insert(all.end(), durations.begin(), durations.end());
  }
  // Only the middle element needs its sorted place; of 50000 durations that is index 25000, the
  // upper of the two middle ones.
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  state.SetItemsProcessed(trips);
  state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
  // For example, 2 CPU seconds over 50000 trips give 40 microseconds each.
  state.counters["cpu_us_per_trip"] = cpu * 1e6 / static_cast<double>(trips);
}
// The second argument counts per endpoint, so {64, 16} keeps up to 1024 requests outstanding. Wall
// time is used because the benchmark thread mostly sleeps in Run while other threads work.
BENCHMARK(BM_RoundTrips)
    ->ArgNames({"endpoints", "in_flight"})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Args({1, 256})
    ->Args({64, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
