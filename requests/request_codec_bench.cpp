// Cost of encoding requests and of decoding pipelined requests from a
// loopback socket, with exact reads and with the read-ahead buffer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/allocation_counter.h"
#include "common/thread_pool.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/request_task.h"
#include "network/multiplexer.h"
#include "network/tcp_socket.h"
#include "requests/file_info.h"
#include "requests/loopback_bench_util.h"
#include "requests/transaction_request.h"
#include "xml/tree_builder.h"

namespace Vardent {
namespace {

// The field list of an ExtendedOpenCreate: N, K, Q and the fragment size
// are elements of its FileInfo.
class OpenCreate : public MdsRequests::TransactionRequest<0x99333204db5df62a> {
 public:
  uint64_t& IndexRef() override { return index; }
  uint64_t& TimeRef() override { return time; }
  void VisitParameters(RequestTaskBase& task) override {
    task.Process(std::tie(IndexRef(), TimeRef(), path, flags, lock_type, lock_id, unlock_id, info.n,
                          info.k, info.q, info.fragmentSize));
  }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(lock_id, info)); }

  uint64_t index = 0;
  uint64_t time = 0;
  std::string path;
  uint8_t flags = 0;
  uint8_t lock_type = 0;
  uint64_t lock_id = 0;
  uint64_t unlock_id = 0;
  FileInfo info{};
};

class FilesInfoList : public BasicRequestT<0x1234> {
 public:
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(files)); }
  std::map<std::string, FileInfo> files;
};

std::shared_ptr<OpenCreate> MakeOpenCreate() {
  auto request = std::make_shared<OpenCreate>();
  request->path = std::string(40, 'p');
  request->flags = 1;
  request->lock_id = 77;
  request->info = FileInfo{0, 0, 0, 1 << 20, 3, 2, 2, 0};
  request->SetInvokeId(5);
  return request;
}

void BM_EncodeExtendedOpenCreate(benchmark::State& state) {
  auto request = MakeOpenCreate();
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto task = MakeRequestTask<false, false>(request);
    benchmark::DoNotOptimize(task.get());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeExtendedOpenCreate);

void BM_EncodeFilesInfoList100(benchmark::State& state) {
  auto request = std::make_shared<FilesInfoList>();
  for (int i = 0; i < 100; ++i) {
    request->files.emplace("/directory/file-" + std::to_string(i),
                           FileInfo{1, 2, 3, 4, 5, 6, 7, 8});
  }
  request->SetResult(0);
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto task = MakeRequestTask<true, true>(request);
    benchmark::DoNotOptimize(task.get());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeFilesInfoList100);

using bench::Engine;

// Counts the receive operations reaching the socket; every operation makes
// at least one system call and posts one completion.
class CountingStream : public Network::AsyncStream {
 public:
  explicit CountingStream(std::shared_ptr<Network::AsyncStream> inner) : inner_(std::move(inner)) {}
  void Send(const std::shared_ptr<Network::Buffers>& b, Network::Completion&& c,
            const Clock::time_point& d) override {
    inner_->Send(b, std::move(c), d);
  }
  void Receive(const std::shared_ptr<Network::Buffers>& b, Network::Completion&& c,
               const Clock::time_point& d) override {
    receives.fetch_add(1, std::memory_order_relaxed);
    inner_->Receive(b, std::move(c), d);
  }
  void ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& b, uint64_t minimum,
                      Network::Completion&& c, const Clock::time_point& d) override {
    receives.fetch_add(1, std::memory_order_relaxed);
    inner_->ReceiveAtLeast(b, minimum, std::move(c), d);
  }
  void WaitExceptionOnRead(Network::Completion&& c, const Clock::time_point& d) override {
    inner_->WaitExceptionOnRead(std::move(c), d);
  }
  void WaitExceptionOnWrite(Network::Completion&& c, const Clock::time_point& d) override {
    inner_->WaitExceptionOnWrite(std::move(c), d);
  }
  void SendFile(const FileRegion& r, Network::Completion&& c, const Clock::time_point& d) override {
    inner_->SendFile(r, std::move(c), d);
  }
  void ReadFile(const FileRegion& r, Network::Completion&& c, const Clock::time_point& d) override {
    inner_->ReadFile(r, std::move(c), d);
  }
  Network::EndPoint GetPeer() override { return inner_->GetPeer(); }
  int GetHandle() override { return inner_->GetHandle(); }
  void Shutdown(const Error& e) override { inner_->Shutdown(e); }
  int SetSendBufferSize(int s) override { return inner_->SetSendBufferSize(s); }
  int SetReceiveBufferSize(int s) override { return inner_->SetReceiveBufferSize(s); }

  std::atomic<uint64_t> receives{0};

 private:
  std::shared_ptr<Network::AsyncStream> inner_;
};

double CpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// 64 ExtendedOpenCreate requests sent at once by a raw peer, then read one
// after another as the server reads them: type id, invoke id and fields.
void BM_DecodePipelinedOpenCreate(benchmark::State& state) {
  constexpr int kRequests = 64;
  const bool read_ahead = state.range(0) != 0;
  Engine engine;

  auto [socket, peer] = bench::ConnectRaw();

  auto counting = std::make_shared<CountingStream>(socket);
  std::shared_ptr<BufferedStream> buffered;
  std::shared_ptr<Network::AsyncStream> stream = counting;
  if (read_ahead) stream = buffered = std::make_shared<BufferedStream>(counting);

  // The bytes of 64 requests, as a client writes them.
  std::string wire;
  for (int i = 0; i < kRequests; ++i) {
    auto task = MakeRequestTask<false, false>(MakeOpenCreate());
    std::promise<void> sent;
    task->BeginExecute(socket, [&sent](const Error&) { sent.set_value(); });
    sent.get_future().wait();
  }
  // Everything sent has left; take it until the connection stays quiet.
  timeval quiet{0, 100000};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof(quiet));
  for (char piece[4096];;) {
    const ssize_t n = recv(peer, piece, sizeof(piece), 0);
    if (n <= 0) break;
    wire.append(piece, static_cast<size_t>(n));
  }

  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  auto wait = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return done; });
    done = false;
  };
  Network::Completion notify = [&](const Error&) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_one();
  };
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> type_receives{0};
  std::atomic<int64_t> inline_nanoseconds{0};
  const uint64_t receives_before = counting->receives.load();
  double cpu = 0;
  for (auto _ : state) {
    send(peer, wire.data(), wire.size(), MSG_NOSIGNAL);
    const double cpu_before = CpuSeconds();
    // As a server reads a connection: each request's completion starts the
    // read of the next one; the last wakes this thread.
    std::function<void(int)> read_from = [&](int i) {
      for (; i < kRequests; ++i) {
        // The connection manager's read of the type id: from the buffer when
        // it holds it, else one receive.
        const Clock::time_point begin = Clock::now();
        auto type = std::make_shared<uint64_t>(0);
        const MutableBuffer type_target(type.get(), sizeof(uint64_t));
        auto request = std::make_shared<OpenCreate>();
        auto task = MakeRequestTask<true, false>(request);
        Network::Completion next = [&, i, request](const Error&) {
          ++requests;
          if (i + 1 == kRequests) {
            notify(Success());
          } else {
            read_from(i + 1);
          }
        };
        if (buffered && buffered->TryTake(type_target)) {
          task->BeginExecute(stream, std::move(next));
          // Everything but the wait for the posted completion.
          inline_nanoseconds += (Clock::now() - begin).count();
          return;
        }
        ++type_receives;
        stream->Receive(
            Network::MakeBuffers(type_target),
            [&, type, task, next = std::move(next)](const Error&) mutable {
              task->BeginExecute(stream, std::move(next));
            },
            Clock::time_point::min());
        return;
      }
    };
    read_from(0);
    wait();
    cpu += CpuSeconds() - cpu_before;
  }
  const uint64_t receives = counting->receives.load() - receives_before;
  // Posts: each chain's completion, each receive reaching the socket, and
  // each type-id receive through the buffer (an upper bound: some of those
  // reached the socket too).
  const double per_request = static_cast<double>(requests);
  const uint64_t posts = requests + receives + (read_ahead ? type_receives.load() : 0);
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["socket_receives_per_request"] = static_cast<double>(receives) / per_request;
  state.counters["posts_per_request"] = static_cast<double>(posts) / per_request;
  state.counters["cpu_us_per_request"] = cpu * 1e6 / per_request;
  if (read_ahead) {
    state.counters["inline_decode_us"] =
        static_cast<double>(inline_nanoseconds.load()) / 1e3 / per_request;
  }
  close(peer);
}
BENCHMARK(BM_DecodePipelinedOpenCreate)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace Vardent
