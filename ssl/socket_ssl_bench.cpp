// TLS streams against TCP streams through the engine: 16-byte round trips, bulk transfer over one
// connection, and full mutual-certificate handshakes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_pool.h"
#include "network/completion_signal_bench_util.h"
#include "network/listener.h"
#include "network/multiplexer.h"
#include "network/tcp_socket.h"
#include "ssl/certificates_manager.h"
#include "ssl/certificates_test_util.h"
#include "ssl/security_test_util.h"
#include "ssl/socket_ssl.h"
#include "xml/section.h"

namespace Vardent::Ssl {
namespace {

using Network::AsyncStream;
using Network::Completion;
using Network::TcpSocket;

// Times the same exchanges over plain TCP and over TLS on loopback, so that the difference between
// two results is the cost of the TLS layer. An Engine runs the pool, the multiplexer, both
// certificate managers and a listener, and hands out connected stream pairs. RoundTrip16 and Bulk
// drive one pair through the AsyncStream interface while the benchmark thread waits on signals set
// by the completions; the connection benchmarks make new pairs in every iteration. Streams must be
// finished with before their Engine goes, since it stops the threads that serve them.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBulkSize = 64 * kMiB;
constexpr Clock::time_point kNoDeadline = Clock::time_point::min();

// Runs before main, so threads started later inherit the mask: a write to a socket whose peer has
// closed then fails with EPIPE instead of ending the process.
const bool kSigpipeBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// The pool and the I/O threads as the service runs them, the certificates
// of both ends and their contexts.
class Engine {
 public:
  Engine() {
    // Both handshakes take their deadline from this default, so it is set before the first of
    // them.
    AsyncStream::SetDefaultTimeout(std::chrono::seconds(60));
    pool_.LoadConfiguration(*testing::ServiceSection("<ThreadCount>4</ThreadCount>"));
    pool_.Start();
    multiplexer_.LoadConfiguration(*testing::ServiceSection(
        "<NetworkOptions><ThreadCount>2</ThreadCount><InterruptTimeout><Milliseconds>100"
        "</Milliseconds></InterruptTimeout></NetworkOptions>"));
    multiplexer_.Start();
    // Both managers trust the same authority with an empty revocation list, so each end accepts
    // the other's certificate.
    const std::string pair = testing::Pair(files_.ca.certificate, files_.ca_crl_empty);
    testing::StartManager(server_,
                          testing::Security(files_.server.certificate, files_.server.key, pair));
    testing::StartManager(client_,
                          testing::Security(files_.client.certificate, files_.client.key, pair));
    listener_->Listen(Network::EndPoint("127.0.0.1:0"));
    EndPoint local;
    *local.GetLengthPointer() = Network::EndPoint::kCapacity;
    // Listening on port 0 lets the kernel choose the port, which is read back here. getsockname
    // takes the room for the address through the length pointer, so the capacity has to be stored
    // there first.
    getsockname(listener_->GetHandle(), local.GetData(), local.GetLengthPointer());
    address_ = local;
  }
  ~Engine() {
    listener_->Stop();
    multiplexer_.Stop();
    pool_.Stop();
  }

  // A connected pair of TCP streams: the client's, then the accepted one.
  std::pair<std::shared_ptr<AsyncStream>, std::shared_ptr<AsyncStream>> TcpPair() {
    // One accept at a time on the listener.
    std::lock_guard<std::mutex> lock(accept_mutex_);
    // The completions hold references to local promises, which the waits on both futures keep
    // valid. The lock is held through both waits, so parallel callers cannot be given each other's
    // accepted stream.
    std::promise<std::shared_ptr<AsyncStream>> accepted;
    listener_->StartAcception([&accepted](const std::shared_ptr<AsyncStream>& stream,
                                          const Error&) { accepted.set_value(stream); },
                              nullptr);
    auto client = std::make_shared<TcpSocket>(nullptr);
    std::promise<uint32_t> connected;
    client->BeginConnect(
        address_, [&connected](const Error& error) { connected.set_value(error.GetCode()); });
    connected.get_future().get();
    return {client, accepted.get_future().get()};
  }

  // Both handshakes over a new connection; empty streams when one failed.
  std::pair<std::shared_ptr<AsyncStream>, std::shared_ptr<AsyncStream>> TlsPair() {
    auto [client_tcp, server_tcp] = TcpPair();
    auto client = std::make_shared<Socket>(client_tcp, client_.GetContext());
    auto server = std::make_shared<Socket>(server_tcp, server_.GetContext());
    std::promise<uint32_t> accepted;
    std::promise<uint32_t> connected;
    // Both calls only start their handshake, so one thread can run the two ends against each
    // other. Waiting for the accept before starting the connect would block until the timeout.
    server->BeginAccept([&accepted](const Error& error) { accepted.set_value(error.GetCode()); });
    client->BeginConnect(
        [&connected](const Error& error) { connected.set_value(error.GetCode()); });
    if (connected.get_future().get() != 0 || accepted.get_future().get() != 0) return {};
    return {client, server};
  }

 private:
  using EndPoint = Network::EndPoint;

  // Members are destroyed in reverse, so the listener and the managers go before the multiplexer
  // and the pool.
  ThreadPool pool_;
  Network::Multiplexer multiplexer_;
  testing::TestCertificates files_;
  CertificatesManagerBase server_;
  CertificatesManagerBase client_;
  std::mutex accept_mutex_;
  std::shared_ptr<Network::Listener> listener_ = std::make_shared<Network::Listener>();
  EndPoint address_;
};

using Signal = Network::testing::CompletionSignal;

// Answers every 16-byte message on `stream` with itself until it fails.
void Echo(std::shared_ptr<AsyncStream> stream, std::shared_ptr<std::array<char, 16>> message) {
  // Each completion owns the stream and the message, so both outlive the operation in flight. The
  // next receive starts after the reply has been sent, which lets one 16-byte buffer serve both
  // directions; a failed transfer starts nothing further.
  stream->Receive(
      Network::MakeBuffers(MutableBuffer(message->data(), message->size())),
      [stream, message](const Error& error) {
        if (error.GetCode() != 0) return;
        stream->Send(
            Network::MakeBuffers(ConstBuffer(message->data(), message->size())),
            [stream, message](const Error& sent) {
              if (sent.GetCode() == 0) Echo(stream, message);
            },
            kNoDeadline);
      },
      kNoDeadline);
}

void RoundTrip16(benchmark::State& state, bool tls) {
  Engine engine;
  auto [client, server] = tls ? engine.TlsPair() : engine.TcpPair();
  if (!client) {
    state.SkipWithError("handshake failed");
    return;
  }
  Echo(server, std::make_shared<std::array<char, 16>>());
  // Fifteen characters and the terminating zero make the 16 bytes that Echo waits for.
  char out[16] = "fifteen bytes!!";
  char in[16];
  Signal sent;
  Signal received;
  for (auto _ : state) {
    client->Send(Network::MakeBuffers(ConstBuffer(out, sizeof(out))), sent.Get(), kNoDeadline);
    client->Receive(Network::MakeBuffers(MutableBuffer(in, sizeof(in))), received.Get(),
                    kNoDeadline);
    if (sent.Wait() != 0 || received.Wait() != 0) state.SkipWithError("transfer failed");
  }
  // The nonzero code ends the receive that Echo keeps pending, whose completion would otherwise go
  // on holding the server stream.
  const Error done = VARDENT_ERROR(0x980009, "ssl/bench", 1, "Bench", "Done.");
  client->Shutdown(done);
  server->Shutdown(done);
}
void BM_RoundTrip16_Tcp(benchmark::State& state) { RoundTrip16(state, false); }
void BM_RoundTrip16_Tls(benchmark::State& state) { RoundTrip16(state, true); }
// Pool and I/O threads do part of the work, so wall time is measured; the CPU time of the
// benchmark thread would leave their share out.
BENCHMARK(BM_RoundTrip16_Tcp)->UseRealTime();
BENCHMARK(BM_RoundTrip16_Tls)->UseRealTime();

// 64 MiB from one end to the other per iteration, as one list of 1 MiB pieces.
void Bulk(benchmark::State& state, bool tls) {
  Engine engine;
  auto [client, server] = tls ? engine.TlsPair() : engine.TcpPair();
  if (!client) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::string out(kBulkSize, 'x');
  std::string in(kBulkSize, '\0');
  // A transfer uses up its list, so each iteration builds new ones over the same bytes. kBulkSize
  // is a whole number of MiB, which gives 64 full pieces and no shorter last one.
  auto pieces = [](std::string& bytes) {
    auto list = std::make_shared<Network::BuffersImpl>();
    for (uint64_t offset = 0; offset < bytes.size(); offset += kMiB) {
      list->Append(ConstBuffer(bytes.data() + offset, kMiB));
    }
    return list;
  };
  Signal sent;
  Signal received;
  for (auto _ : state) {
    server->Receive(pieces(in), received.Get(), kNoDeadline);
    client->Send(pieces(out), sent.Get(), kNoDeadline);
    if (sent.Wait() != 0 || received.Wait() != 0) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkSize));
  const Error done = VARDENT_ERROR(0x980009, "ssl/bench", 1, "Bench", "Done.");
  client->Shutdown(done);
  server->Shutdown(done);
}
void BM_Bulk64MiB_Tcp(benchmark::State& state) { Bulk(state, false); }
void BM_Bulk64MiB_Tls(benchmark::State& state) { Bulk(state, true); }
BENCHMARK(BM_Bulk64MiB_Tcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk64MiB_Tls)->UseRealTime()->Unit(benchmark::kMillisecond);

// New connections with both handshakes, P-256 certificates on both ends,
// state.range(0) of them at once.
void BM_MutualHandshake(benchmark::State& state) {
  Engine engine;
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < at_once; ++i) {
      // TlsPair blocks until its handshakes end, so connections made at once need a thread each.
      // Their TCP set-up still goes one by one through accept_mutex_, while the TLS handshakes may
      // overlap; starting the threads and dropping the pairs are part of the measured time.
      done.push_back(
          std::async(std::launch::async, [&engine] { return engine.TlsPair().first != nullptr; }));
    }
    for (std::future<bool>& one : done) {
      if (!one.get()) state.SkipWithError("handshake failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * at_once);
}
BENCHMARK(BM_MutualHandshake)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same connections without TLS, for the share of the TCP set-up.
void BM_TcpConnect(benchmark::State& state) {
  Engine engine;
  // The returned pair is dropped at once, so releasing both streams is timed here as well.
  for (auto _ : state) engine.TcpPair();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpConnect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Vardent::Ssl
