// Cost of the catalogue's layouts: encoding requests, and decoding them from a loopback socket
// through the read-ahead buffer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "connection_manager/buffered_stream.h"
#include "connection_manager/request_task.h"
#include "network/tcp_socket.h"
#include "requests/fragment_ids.h"
#include "requests/loopback_bench_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"
#include "requests/ss_requests.h"

namespace Vardent {
namespace {

// Requests per round: what one raw send pipelines, well within the socket's
// buffers.
constexpr int kPipelined = 256;

// A running pool with one worker and a multiplexer, and this process's
// stream (behind a read-ahead buffer) connected to a raw descriptor.
class Connection {
 public:
  Connection() : engine_(1) {
    std::tie(socket_, raw_) = bench::ConnectRaw();
    stream_ = std::make_shared<BufferedStream>(socket_);
  }
  ~Connection() {
    socket_->Shutdown(VARDENT_ERROR(0x980009, "requests/bench", 1, "~Connection", "Canceled."));
    close(raw_);
  }

  // The bytes `task` puts on the wire, as the raw end receives them.
  std::string Encoded(const std::shared_ptr<RootTask>& task) {
    Run(task);
    std::string bytes(1 << 20, '\0');
    size_t done = 0;
    ssize_t got;
    while ((got = recv(raw_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT)) > 0) {
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  void SendRaw(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t sent = send(raw_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }
  // Runs the chain to its end on this process's stream.
  void Run(const std::shared_ptr<RootTask>& task) {
    task->BeginExecute(stream_, [this](const Error&) { Notify(); });
    Wait();
  }
  // Reads `count` parts one after another, each begun in the completion of
  // the one before as a connection's reader re-arms itself; with
  // `read_type`, each after the type id, as the connection manager reads it.
  // `feed` runs once the first read is under way; returns when all are read.
  void Decode(int count, const std::function<std::shared_ptr<RootTask>()>& make, bool read_type,
              const std::function<void()>& feed) {
    int left = count;
    uint64_t type = 0;
    std::function<void()> next;
    const std::function<void()> start = [&] {
      make()->BeginExecute(stream_, [&next](const Error&) { next(); });
    };
    next = [&] {
      if (left-- == 0) return Notify();
      const MutableBuffer target(&type, sizeof(type));
      if (!read_type || stream_->TryTake(target)) return start();
      stream_->Receive(
          Network::MakeBuffers(target), [&start](const Error&) { start(); },
          Clock::time_point::min());
    };
    next();
    feed();
    Wait();
  }

 private:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    condition_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return done_; });
    done_ = false;
  }

  bench::Engine engine_;
  std::shared_ptr<Network::TcpSocket> socket_;
  std::shared_ptr<BufferedStream> stream_;
  int raw_ = -1;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;  // guarded by mutex_
};

// CPU time of every thread of the process: the work done, whatever the
// scheduler's delays on a loaded machine.
double ProcessCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One round: kPipelined requests encoded (their tasks built, as a client
// builds them before the send), then the same number, sent at once by the
// raw end, decoded one after another as the server reads them.
template <class X>
void EncodeAndDecode(benchmark::State& state, const std::function<void(X&)>& fill) {
  Connection connection;
  auto sample = std::make_shared<X>();
  fill(*sample);
  std::string wire;
  for (int i = 0; i < kPipelined; ++i) {
    wire += connection.Encoded(MakeRequestTask<false, false>(sample));
  }
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kPipelined; ++i) {
      auto request = std::make_shared<X>();
      fill(*request);
      benchmark::DoNotOptimize(MakeRequestTask<false, false>(request).get());
    }
    connection.SendRaw(wire);
    connection.Decode(
        kPipelined, [] { return MakeRequestTask<true, false>(std::make_shared<X>()); }, true,
        [] {});
  }
  const double requests = static_cast<double>(state.iterations() * kPipelined);
  state.SetItemsProcessed(state.iterations() * kPipelined);
  state.counters["cpu_us_per_request"] = (ProcessCpuSeconds() - cpu_before) * 1e6 / requests;
}

void BM_ExtendedOpenCreate(benchmark::State& state) {
  EncodeAndDecode<MdsRequests::ExtendedOpenCreate>(state, [](MdsRequests::ExtendedOpenCreate& r) {
    r.path = "/volume/directory/subdirectory/file-000001";  // 40 bytes
    r.flags = 1;
    r.lockType = 1;
    r.lockId = 77;
    r.info.n = 6;
    r.info.k = 4;
    r.info.q = 5;
    r.info.fragmentSize = 1 << 22;
  });
}
BENCHMARK(BM_ExtendedOpenCreate)->UseRealTime();

void BM_GetFileInfo(benchmark::State& state) {
  EncodeAndDecode<MdsRequests::GetFileInfo>(state, [](MdsRequests::GetFileInfo& r) {
    r.path = "/volume/directory/subdirectory/file-000001";
  });
}
BENCHMARK(BM_GetFileInfo)->UseRealTime();

// Chunk-table replies of 10,000 added ids read into the request's vector,
// while the raw end sends them.
void BM_DecodeChunksTable10000(benchmark::State& state) {
  constexpr int kReplies = 16;
  Connection connection;
  auto sample = std::make_shared<SsRequests::GetChunksTable>();
  for (uint64_t i = 0; i < 10000; ++i) sample->added.push_back(MakeChunkId(i + 1, i % 16));
  sample->SetResult(0);
  std::string wire = connection.Encoded(MakeRequestTask<true, true>(sample));
  wire.erase(0, 12);  // the client dispatcher reads the header itself
  std::string replies;
  for (int i = 0; i < kReplies; ++i) replies += wire;
  for (auto _ : state) {
    connection.Decode(
        kReplies,
        [] {
          auto request = std::make_shared<SsRequests::GetChunksTable>();
          request->SetResult(0);
          return MakeRequestTask<false, true>(request);
        },
        false, [&] { connection.SendRaw(replies); });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(replies.size()));
}
BENCHMARK(BM_DecodeChunksTable10000)->UseRealTime();

// The ids are sent from the vector in place: building the part copies none.
void BM_EncodeDeleteChunks1024(benchmark::State& state) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 1024; ++i) ids.push_back(MakeChunkId(i + 1, i % 16));
  auto request = std::make_shared<SsRequests::DeleteChunks>(std::move(ids));
  for (auto _ : state) {
    benchmark::DoNotOptimize(MakeRequestTask<false, false>(request).get());
  }
}
BENCHMARK(BM_EncodeDeleteChunks1024);

}  // namespace
}  // namespace Vardent
