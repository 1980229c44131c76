// TCP streams through the engine against plain blocking sockets: 16-byte round trips, bulk
// sends of lists and of a cached file, and a PING echo server against redis-server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lx.h"
#include "common/thread_pool.h"
#include "network/completion_signal_bench_util.h"
#include "network/listener.h"
#include "network/multiplexer.h"
#include "network/tcp_socket.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace Vardent::Network {
namespace {

// Times the same traffic over engine sockets and over plain blocking ones. In the transfer
// benchmarks one end belongs to the benchmark thread and the other to a helper thread that echoes
// or drops what it reads. They end in a fixed order: the sending side is shut down, which ends the
// helper's read loop, then the helper is joined, and only then is its descriptor closed. The two
// echo benchmarks instead run one timed client, PingClient, against a server in this process or in
// a child process.
constexpr uint64_t kMiB = 1 << 20;
// 1 GiB, a whole multiple of kMiB, so the loops in CachedFile that step by kMiB end exactly at
// this size.
constexpr uint64_t kFileSize = 1024 * kMiB;
constexpr int kEchoConnections = 64;
constexpr char kPing[] = "PING\r\n";  // 6 bytes; the reply "+PONG\r\n" is 7
constexpr char kPong[] = "+PONG\r\n";
// sizeof counts the terminating zero of the array: 7 - 1 = 6 here and 8 - 1 = 7 for the reply.
constexpr size_t kPingSize = sizeof(kPing) - 1;
constexpr size_t kPongSize = sizeof(kPong) - 1;
constexpr auto kEchoRun = std::chrono::seconds(2);
// A time in the past stands for no deadline given: MakeDeadline turns it into now plus the default
// timeout, which Engine sets to 60 seconds. time_point::max() is kept as it is.
constexpr Clock::time_point kNoDeadline = Clock::time_point::min();

// WriteFully uses write, which has no MSG_NOSIGNAL: with SIGPIPE unblocked, a write to a
// connection that is gone would end the process instead of returning EPIPE. It is blocked during
// static initialisation because threads started later inherit the mask.
const bool kSigpipeBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Wraps the elements in a root whose name is the one given to the loader. The two zero bytes
// appended are counted in the buffer's size.
std::shared_ptr<Xml::Section> Section(const std::string& inside) {
  std::string text = "<MetadataServer>" + inside + "</MetadataServer>";
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

// The pool and one epoll unit, as the service runs them.
class Engine {
 public:
  // The pool is started before the multiplexer and stopped after it, so it runs for as long as the
  // multiplexer may hand it completions. Benchmarks declare their Engine ahead of their sockets,
  // which are therefore released first.
  Engine() {
    AsyncStream::SetDefaultTimeout(std::chrono::seconds(60));
    pool_.LoadConfiguration(*Section("<ThreadCount>4</ThreadCount>"));
    pool_.Start();
    multiplexer_.LoadConfiguration(
        *Section("<NetworkOptions><ThreadCount>2</ThreadCount><InterruptTimeout><Milliseconds>100"
                 "</Milliseconds></InterruptTimeout></NetworkOptions>"));
    multiplexer_.Start();
  }
  ~Engine() {
    multiplexer_.Stop();
    pool_.Stop();
  }

 private:
  ThreadPool pool_;
  Multiplexer multiplexer_;
};

EndPoint LocalOf(int descriptor) {
  // getsockname reads the length as the room available and overwrites it with the size of the
  // address, so it has to be set to the capacity first. This is how the port chosen by the kernel
  // for port 0 becomes known.
  EndPoint local;
  *local.GetLengthPointer() = EndPoint::kCapacity;
  getsockname(descriptor, local.GetData(), local.GetLengthPointer());
  return local;
}

// A plain listening socket on an ephemeral loopback port.
int PlainListener() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const EndPoint any("127.0.0.1:0");
  bind(fd, any.GetData(), any.GetLength());
  // From here on the kernel completes handshakes by itself and queues the connections. One thread
  // can therefore connect to this socket first and accept afterwards, as BM_RoundTrip16_Blocking
  // does, without waiting for itself.
  listen(fd, 128);
  return fd;
}

// Returns a blocking descriptor that the caller closes, or -1 with nothing left open, so a caller
// may try again until a server is up.
int PlainConnect(const EndPoint& to) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, to.GetData(), to.GetLength()) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// An engine client connected to a plain peer descriptor.
std::pair<std::shared_ptr<TcpSocket>, int> EngineToPlain() {
  const int listening = PlainListener();
  auto client = std::make_shared<TcpSocket>(nullptr);
  std::promise<uint32_t> connected;
  client->BeginConnect(LocalOf(listening),
                       [&connected](const Error& error) { connected.set_value(error.GetCode()); });
  // The completion refers to the local promise, so this function must not return before the
  // completion has run.
  connected.get_future().get();
  const int peer = accept(listening, nullptr, nullptr);
  // The engine sets TCP_NODELAY on its own end by default, but the plain end needs it set here.
  // Otherwise a small echo could be held back until earlier data is acknowledged.
  const int on = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  close(listening);
  return {client, peer};
}

// One read may return less than asked: a 16-byte message arriving as 10 and 6 bytes takes size
// from 16 to 6 to 0. End of stream and errors both give false, which is what ends the echo loop.
bool ReadFully(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= got;
  }
  return true;
}

bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = write(fd, data, size);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

// Echoes 16-byte messages on a plain descriptor until it closes.
std::thread PlainEcho(int fd) {
  // The thread does not close the descriptor; the caller does so after joining it.
  return std::thread([fd] {
    char message[16];
    while (ReadFully(fd, message, sizeof(message)) && WriteFully(fd, message, sizeof(message))) {
    }
  });
}

// Reads and drops everything until the descriptor closes.
std::thread Drain(int fd) {
  return std::thread([fd] {
    std::vector<char> sink(4 * kMiB);
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
  });
}

using Signal = Network::testing::CompletionSignal;

void BM_RoundTrip16_Engine(benchmark::State& state) {
  Engine engine;
  auto [client, peer] = EngineToPlain();
  std::thread echo = PlainEcho(peer);
  // Fifteen characters and the terminating zero fill the 16 bytes that PlainEcho reads at a time.
  char out[16] = "fifteen bytes!!";
  char in[16];
  Signal sent;
  Signal received;
  for (auto _ : state) {
    // A transfer consumes its list, so each iteration makes new ones over the same arrays. The
    // receive starts without waiting for the send, which is allowed because they go in different
    // directions.
    client->Send(MakeBuffers(ConstBuffer(out, sizeof(out))), sent.Get(), kNoDeadline);
    client->Receive(MakeBuffers(MutableBuffer(in, sizeof(in))), received.Get(), kNoDeadline);
    if (sent.Wait() != 0 || received.Wait() != 0) state.SkipWithError("transfer failed");
  }
  client->Shutdown(VARDENT_ERROR(0x980009, "network/bench", 1, "Bench", "Done."));
  echo.join();
  close(peer);
}
// The work is done largely on other threads, so the CPU time of the benchmark thread would not
// show it; wall time does.
BENCHMARK(BM_RoundTrip16_Engine)->UseRealTime();

void BM_RoundTrip16_Blocking(benchmark::State& state) {
  const int listening = PlainListener();
  const int client = PlainConnect(LocalOf(listening));
  const int peer = accept(listening, nullptr, nullptr);
  const int on = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  std::thread echo = PlainEcho(peer);
  char message[16] = "fifteen bytes!!";
  for (auto _ : state) {
    if (!WriteFully(client, message, sizeof(message)) ||
        !ReadFully(client, message, sizeof(message))) {
      state.SkipWithError("transfer failed");
    }
  }
  // Sends the end of stream while the descriptor stays open: the echo thread reads 0 and returns,
  // and the join below can finish.
  shutdown(client, SHUT_WR);
  echo.join();
  for (int fd : {client, peer, listening}) close(fd);
}
BENCHMARK(BM_RoundTrip16_Blocking)->UseRealTime();

void BM_Bulk_EngineSendLists(benchmark::State& state) {
  Engine engine;
  auto [client, peer] = EngineToPlain();
  std::thread drain = Drain(peer);
  std::vector<char> data(kMiB, 'x');
  std::vector<ConstBuffer> pieces;
  constexpr uint64_t kPieces = 16;
  // Sixteen adjacent pieces of 65536 bytes cover the 1 MiB once; piece 3, for example, starts at
  // 196608.
  for (uint64_t i = 0; i < kPieces; ++i) {
    pieces.emplace_back(data.data() + i * (kMiB / kPieces), kMiB / kPieces);
  }
  Signal sent;
  for (auto _ : state) {
    client->Send(MakeBuffers(pieces.data(), pieces.size()), sent.Get(), kNoDeadline);
    if (sent.Wait() != 0) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  client->Shutdown(VARDENT_ERROR(0x980009, "network/bench", 1, "Bench", "Done."));
  drain.join();
  close(peer);
}
BENCHMARK(BM_Bulk_EngineSendLists)->UseRealTime();

std::string CachedFile() {
  const std::string path = "/tmp/corvane-bench-send-file";
  auto file = std::make_shared<LinuxFile>(path, O_RDWR | O_CREAT);
  // A file of the right size left by an earlier run is used again, which saves writing 1 GiB; only
  // the size is compared.
  if (file->GetSize() != kFileSize) {
    std::vector<char> chunk(kMiB, 'f');
    for (uint64_t offset = 0; offset < kFileSize; offset += kMiB) {
      file->Write(offset, ConstBuffer(chunk.data(), chunk.size()));
    }
  }
  std::vector<char> chunk(kMiB);
  for (uint64_t offset = 0; offset < kFileSize; offset += kMiB) {
    file->Read(offset, MutableBuffer(chunk.data(), chunk.size()));  // into the page cache
  }
  return path;
}

void BM_Bulk_EngineSendFile(benchmark::State& state) {
  const std::string path = CachedFile();
  auto file = std::make_shared<LinuxFile>(path, O_RDONLY);
  Engine engine;
  auto [client, peer] = EngineToPlain();
  std::thread drain = Drain(peer);
  Signal sent;
  for (auto _ : state) {
    // The region runs from offset 0 to the end of the file, so each iteration sends the whole 1
    // GiB, as the byte count below assumes.
    client->SendFile(FileRegion(file, 0), sent.Get(), kNoDeadline);
    if (sent.Wait() != 0) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  client->Shutdown(VARDENT_ERROR(0x980009, "network/bench", 1, "Bench", "Done."));
  drain.join();
  close(peer);
}
BENCHMARK(BM_Bulk_EngineSendFile)->UseRealTime()->Iterations(4);

void BM_Bulk_BlockingWrite(benchmark::State& state) {
  const int listening = PlainListener();
  const int client = PlainConnect(LocalOf(listening));
  const int peer = accept(listening, nullptr, nullptr);
  std::thread drain = Drain(peer);
  std::vector<char> data(kMiB, 'x');
  for (auto _ : state) {
    if (!WriteFully(client, data.data(), data.size())) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  shutdown(client, SHUT_WR);
  drain.join();
  for (int fd : {client, peer, listening}) close(fd);
}
BENCHMARK(BM_Bulk_BlockingWrite)->UseRealTime();

// One connection of the echo server: reads a PING, answers +PONG and reads
// the next at once, as the request transport re-arms its read.
class EchoConnection : public std::enable_shared_from_this<EchoConnection> {
 public:
  explicit EchoConnection(std::shared_ptr<AsyncStream> stream) : stream_(std::move(stream)) {}

  // The completion owns a reference to the connection, which keeps the object and its request
  // buffer alive while a receive is pending. After an error no new receive is started, so that
  // reference is dropped. A new receive starts only from the completion of the last, since they
  // share one buffer.
  void Read() {
    stream_->Receive(
        MakeBuffers(MutableBuffer(request_, kPingSize)),
        [self = shared_from_this()](const Error& error) {
          if (error.GetCode() == 0) self->Answer();
        },
        Clock::time_point::max());
  }

 private:
  void Answer() {
    // The reply has static storage, so the pending send needs no owner for it, and its completion
    // holds no reference to the connection.
    stream_->Send(
        MakeBuffers(ConstBuffer(kPong, kPongSize)), [](const Error&) {}, Clock::time_point::max());
    Read();
  }

  std::shared_ptr<AsyncStream> stream_;
  char request_[kPingSize];
};

// Accepts for ever, from each accept's callback, until stopped.
void Accept(const std::shared_ptr<Listener>& listener) {
  // The callback holds the listener while an accept is pending. On an error it starts no further
  // accept and so lets the listener go.
  listener->StartAcception(
      [listener](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
        if (error.GetCode() != 0) return;
        std::make_shared<EchoConnection>(stream)->Read();
        Accept(listener);
      },
      nullptr);
}

// The bench client: kEchoConnections connections, one PING outstanding on
// each, for kEchoRun; the replies received.
int64_t PingClient(const EndPoint& server) {
  const int epoll = epoll_create1(0);
  std::vector<int> fds;
  std::vector<size_t> got(kEchoConnections, 0);
  for (int i = 0; i < kEchoConnections; ++i) {
    const int fd = PlainConnect(server);
    if (fd < 0) return -1;
    // The connect above is blocking; only afterwards does the descriptor become non-blocking, so
    // that a read in the loop below cannot stall the other connections.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // The event carries the index rather than the descriptor, because it selects both fds[i] and
    // got[i].
    epoll_event event{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    fds.push_back(fd);
    WriteFully(fd, kPing, kPingSize);
  }
  int64_t replies = 0;
  char buffer[256];
  epoll_event events[kEchoConnections];
  const auto end = std::chrono::steady_clock::now() + kEchoRun;
  while (std::chrono::steady_clock::now() < end) {
    const int ready = epoll_wait(epoll, events, kEchoConnections, 100);
    for (int e = 0; e < ready; ++e) {
      const uint32_t i = events[e].data.u32;
      const ssize_t n = read(fds[i], buffer, sizeof(buffer));
      if (n <= 0) continue;
      got[i] += n;
      // Replies are counted by length alone, as they may arrive split: 4 bytes give no reply, 3
      // more make 7, which counts one and leaves 0. Each counted reply sends the next PING, which
      // keeps one outstanding per connection.
      while (got[i] >= kPongSize) {
        got[i] -= kPongSize;
        ++replies;
        WriteFully(fds[i], kPing, kPingSize);
      }
    }
  }
  for (int fd : fds) close(fd);
  close(epoll);
  return replies;
}

void BM_Echo64_EngineServer(benchmark::State& state) {
  Engine engine;
  auto listener = std::make_shared<Listener>();
  listener->Listen(EndPoint("127.0.0.1:0"));
  Accept(listener);
  const EndPoint server = LocalOf(listener->GetHandle());
  int64_t replies = 0;
  for (auto _ : state) replies += PingClient(server);
  state.SetItemsProcessed(replies);
  // Ends the chain of accepts, whose callbacks hold the listener.
  listener->Stop();
}
BENCHMARK(BM_Echo64_EngineServer)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Echo64_RedisServer(benchmark::State& state) {
  // Binding to port 0 finds a free port; the probe is closed again because redis-server has to
  // bind that port itself.
  const int probe = PlainListener();
  const EndPoint server = LocalOf(probe);
  close(probe);
  const std::string port = std::to_string(server.GetPort());
  const pid_t child = fork();
  if (child == 0) {
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
           "", "--appendonly", "no", "--protected-mode", "no", nullptr);
    // Reached only if the exec fails. _exit skips the exit handlers and stream buffers the child
    // copied from the benchmark process.
    _exit(127);
  }
  int probe_fd = -1;
  // Up to 500 tries 10 ms apart give the server about five seconds to start listening.
  for (int i = 0; i < 500 && probe_fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe_fd = PlainConnect(server);
  }
  if (probe_fd < 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    state.SkipWithError("redis-server did not start");
    // After SkipWithError the loop runs no iteration.
    for (auto _ : state) {
    }
    return;
  }
  close(probe_fd);
  int64_t replies = 0;
  for (auto _ : state) replies += PingClient(server);
  state.SetItemsProcessed(replies);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}
// One iteration is enough, since a single PingClient call already lasts kEchoRun.
BENCHMARK(BM_Echo64_RedisServer)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace Vardent::Network
