// Pipelined round trips through the real server transport over loopback: a
// multi-threaded raw-socket load generator asks GetFileInfo with a 40-byte
// path and gets the 39-byte FileInfo back from a trivial handler.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection_manager/connection_manager.h"
#include "network/free_port_test_util.h"
#include "requests/loopback_bench_util.h"
#include "requests/mds_requests.h"

namespace Vardent {
namespace {

// Each benchmark case starts a manager on a free loopback port, connects its sockets once and
// builds one burst of requests that is resent unchanged every round. Generator threads divide the
// sockets among themselves, and each writes a burst to all of its sockets before it reads any
// answer, so requests on different connections overlap. Answers are only counted in bytes; their
// codes and contents are not examined.
constexpr size_t kPathSize = 40;
// 51 bytes, so a depth of 16 reads 816 per connection and round. If the answer grows or shrinks,
// this must follow: the reads rely on the exact size to find the end of a round.
constexpr size_t kResponseSize = 4 + 8 + 39;  // code, invoke id, FileInfo
constexpr int kGeneratorThreads = 4;
// Requests each connection sends per measured iteration.
constexpr int kRequestsPerConnection = 4096;

class BenchManager : public ConnectionManagerImpl {
 public:
  explicit BenchManager(const Network::EndPoint& end_point) {
    listen_interfaces_ = {end_point};
    keep_connection_time_ = std::chrono::seconds(30);
  }
};

int ConnectTo(const Network::EndPoint& end_point) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // Keeps Nagle's algorithm from holding back a small request while earlier data is
  // unacknowledged, which would distort the timing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (connect(fd, end_point.GetData(), end_point.GetLength()) != 0) return -1;
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    // Zero means the peer closed before the full size arrived, so it fails like an error.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// C connections with D requests in flight each.
void BM_PipelinedRoundTrips(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  bench::Engine engine;
  const Network::EndPoint end_point("127.0.0.1:" +
                                    std::to_string(Network::testing::UnusedLoopbackPort()));
  BenchManager manager(end_point);
  manager.AddAcceptor(
      MdsRequests::GetFileInfo::kType,
      [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                 const std::weak_ptr<Dispatcher>& dispatcher) {
        auto request = std::make_shared<MdsRequests::GetFileInfo>(
            [](const std::string& path, FileInfo& info) { info.logicalSize = path.size(); });
        manager.ExecuteServerRequest(stream, dispatcher, std::move(request), [](const Error&) {});
      });
  manager.Start();

  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) fds.push_back(ConnectTo(end_point));
  std::string burst;
  for (int d = 0; d < depth; ++d) {
    // One request is 8 + 8 + 4 + 40 = 60 bytes, with integers in host byte order. Invoke ids 0 to
    // depth - 1 repeat every round, after the previous round's answers have been read.
    uint64_t type = MdsRequests::GetFileInfo::kType;
    uint64_t invoke = static_cast<uint64_t>(d);
    uint32_t length = kPathSize;
    burst.append(reinterpret_cast<char*>(&type), 8);
    burst.append(reinterpret_cast<char*>(&invoke), 8);
    burst.append(reinterpret_cast<char*>(&length), 4);
    burst.append(kPathSize, 'p');
  }
  const int threads = std::min(kGeneratorThreads, connections);
  // Depth 16 gives 256 rounds; a depth above 4096 still gives one, which the median below needs.
  const int rounds = std::max(1, kRequestsPerConnection / depth);
  std::vector<double> round_us;  // of thread 0, for c1 the round-trip latency
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::thread> generators;
    // Elements are char because threads write neighbouring ones concurrently; vector<bool> would
    // pack them into shared bytes and race.
    std::vector<char> failures(threads, 0);
    round_us.clear();
    for (int t = 0; t < threads; ++t) {
      generators.emplace_back([&, t] {
        std::vector<char> answers(kResponseSize * depth);
        for (int r = 0; r < rounds; ++r) {
          const auto begin = std::chrono::steady_clock::now();
          // With 64 connections and 4 threads, thread 1 takes sockets 1, 5, up to 61, so no socket
          // is shared.
          for (int c = t; c < connections; c += threads) {
            if (!SendAll(fds[c], burst.data(), burst.size())) failures[t] = 1;
          }
          for (int c = t; c < connections; c += threads) {
            if (!ReceiveAll(fds[c], answers.data(), answers.size())) failures[t] = 1;
          }
          if (t == 0) {
            round_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                    .count());
          }
          if (failures[t]) return;
        }
      });
    }
    for (std::thread& generator : generators) generator.join();
    failed = failed || std::count(failures.begin(), failures.end(), 1) > 0;
  }
  if (failed) state.SkipWithError("a connection failed");
  state.SetItemsProcessed(state.iterations() * connections * depth * rounds);
  // Only the last iteration's rounds remain here, since each iteration clears them. For 256 rounds
  // this selects index 128, the upper of the two middle values.
  std::nth_element(round_us.begin(), round_us.begin() + round_us.size() / 2, round_us.end());
  state.counters["p50_round_us"] = round_us[round_us.size() / 2];
  for (int fd : fds) close(fd);
  manager.Stop();
}
BENCHMARK(BM_PipelinedRoundTrips)
    ->ArgNames({"c", "P"})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Args({64, 1})
    ->Args({64, 16})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
