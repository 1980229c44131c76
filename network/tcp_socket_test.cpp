// The TCP stream over loopback: transfers, connect, watches, shutdown and file regions.
#include "network/tcp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/file_delegate.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "network/socket_test_util.h"

namespace Vardent::Network {
namespace {

using testing::Awaited;
using testing::Outcome;
using testing::SlowWindowsFile;
using testing::SocketTest;
using testing::TestError;
using Vardent::testing::SizedToBuild;
using Vardent::testing::TempDir;

// Runs real connections over loopback and checks what each completion reports: its code, text,
// system error and thread. Pair gives two engine sockets; RawPair gives one engine socket and a
// plain descriptor that the test writes to, closes or resets itself. A test starts its operations,
// each with an Awaited, and then waits for them. The strings behind a list must live until its
// transfer has ended, so both ends are normally waited for before a test leaves its scope.
constexpr Clock::time_point kNoDeadline = Clock::time_point::min();
constexpr uint64_t kMiB = 1 << 20;
// Tiny beside the 64 MiB transfer, so that one cannot finish in a single attempt and its steps
// have to wait for readiness and resume.
constexpr int kSmallBuffer = 65536;

// A transfer shortens the pieces of its list as it goes, so the sum of their lengths is what has
// not been moved yet: 0 after a full transfer, 40 when 60 of 100 bytes came.
uint64_t BytesLeft(Buffers& buffers) {
  uint64_t left = 0;
  for (uint64_t i = 0; i < buffers.Count(); ++i) left += buffers[i].iov_len;
  return left;
}

// Each byte is the low 8 bits of (i * 131 + seed) / 8. Seed 0 begins 0, 16, 32; seed 1 first
// differs at i = 5, with 82 instead of 81. Giving neighbouring pieces different seeds lets a
// comparison notice pieces of equal size that arrive in the wrong order.
std::string Pattern(uint64_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

// The list points into the strings, which must therefore stay alive and keep their size until the
// transfer ends. It serves both directions: a receive fills the strings through these views.
std::shared_ptr<Buffers> ListOver(std::vector<std::string>& pieces) {
  std::vector<ConstBuffer> views;
  for (const std::string& piece : pieces) views.emplace_back(piece.data(), piece.size());
  return MakeBuffers(views.data(), views.size());
}

using TcpSocketTest = SocketTest;

// MakeDeadline needs neither a descriptor nor a running engine, so a bare socket without the
// fixture is enough.
TEST(AsyncStreamTest, DeadlinesInThePastOrMissingBecomeTheDefaultTimeout) {
  AsyncStream::SetDefaultTimeout(std::chrono::seconds(30));
  TcpSocket stream(nullptr);
  const Clock::time_point ahead = Clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(stream.MakeDeadline(ahead), ahead);
  EXPECT_EQ(stream.MakeDeadline(Clock::time_point::max()), Clock::time_point::max());
  for (const Clock::time_point past :
       {Clock::now() - std::chrono::seconds(5), Clock::time_point::min()}) {
    // The clock moves between the calls, so the result is held between two readings: at least 30
    // seconds after the one before the call and at most 30 seconds after the one behind it.
    const Clock::time_point before = Clock::now();
    const Clock::time_point made = stream.MakeDeadline(past);
    EXPECT_GE(made, before + std::chrono::seconds(30));
    EXPECT_LE(made, Clock::now() + std::chrono::seconds(30));
  }
}

TEST_F(TcpSocketTest, TransfersListsOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
  };
  // 1500 pieces are more than kMaxPieces, so one system call cannot carry the list: at most 1024
  // go first and at least 476 are left for later calls. Together they are only 55500 bytes, so
  // this case is about the count, while 64 MiB is about size. The empty list and the trailing
  // empty piece must complete although no byte is left to move.
  const Case cases[] = {
      {"empty list", {}},
      {"one piece", {1000}},
      {"1500 pieces", std::vector<uint64_t>(1500, 37)},
      {"trailing empty piece", {500, 0}},
      {"64 MiB", std::vector<uint64_t>(64, kMiB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Pair();
    for (TcpSocket* socket : {client.get(), server.get()}) {
      socket->SetSendBufferSize(kSmallBuffer);
      socket->SetReceiveBufferSize(kSmallBuffer);
    }
    std::vector<std::string> sent;
    std::vector<std::string> received;
    // A receive completes when its list is full, so the receiving strings get the sizes of the
    // sent ones beforehand.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(Pattern(c.sizes[i], i));
      received.emplace_back(c.sizes[i], '\0');
    }
    auto out = ListOver(sent);
    auto in = ListOver(received);
    Awaited sending;
    Awaited receiving;
    server->Receive(in, receiving.Get(), kNoDeadline);
    client->Send(out, sending.Get(), kNoDeadline);
    const Outcome send_outcome = sending.Wait();
    EXPECT_EQ(send_outcome.code, 0u) << send_outcome.text;
    // Completions run on another thread, never inside the call that started the operation, so a
    // caller may hold a lock its completion also takes.
    EXPECT_NE(send_outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(receiving.Wait().code, 0u);
    EXPECT_EQ(BytesLeft(*out), 0u);
    EXPECT_EQ(BytesLeft(*in), 0u);
    EXPECT_TRUE(received == sent);
  }
}

TEST_F(TcpSocketTest, PeerClosingEarlyLeavesTheListPartlyConsumed) {
  auto [client, peer] = RawPair();
  std::string target(100, '\0');
  auto in = MakeBuffers(MutableBuffer(target.data(), target.size()));
  const std::string sixty = Pattern(60, 1);
  // All 60 bytes and the end of stream are on their way before the receive starts. Bytes written
  // before a close can still be read, so the receive takes them first and then fails for want of
  // the other 40.
  ASSERT_EQ(write(peer, sixty.data(), sixty.size()), 60);
  close(peer);
  Awaited receiving;
  client->Receive(in, receiving.Get(), kNoDeadline);
  const Outcome outcome = receiving.Wait();
  EXPECT_EQ(outcome.code, 0x980190u);
  EXPECT_NE(outcome.text.find("Peer disconnected."), std::string::npos) << outcome.text;
  // The list tells the caller how far the failed receive got: 100 - 60 = 40 bytes are still open.
  EXPECT_EQ(BytesLeft(*in), 40u);
  EXPECT_EQ(target.substr(0, 60), sixty);
}

TEST_F(TcpSocketTest, ConnectFailures) {
  // Bound but not listening: the port stays ours and refuses connections.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  const EndPoint any = testing::Loopback();
  ASSERT_EQ(bind(closed, any.GetData(), any.GetLength()), 0);
  auto refused = NewSocket();
  Awaited refusal;
  refused->BeginConnect(testing::LocalOf(closed), refusal.Get());
  const Outcome outcome = refusal.Wait();
  EXPECT_EQ(outcome.code, 0x9800DEu);
  EXPECT_NE(outcome.text.find("connect failed with error: "), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.cause, ECONNREFUSED);
  close(closed);

  // A second connect on a connected socket is refused through the completion, not by an exception,
  // and leaves the existing connection open. The address is that of the live peer, so the refusal
  // comes from the socket's state and not from an unusable address.
  auto [client, server] = Pair();
  Awaited again;
  client->BeginConnect(client->GetPeer(), again.Get());
  const Outcome existent = again.Wait();
  EXPECT_EQ(existent.code, 0x9800DCu);
  EXPECT_NE(existent.text.find("Connect on existent socket."), std::string::npos);
  EXPECT_NE(existent.thread, std::this_thread::get_id());
  EXPECT_TRUE(client->IsOpen());
}

int NoDelayOf(int descriptor) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  // The kernel may report an enabled option as any nonzero value, so it is reduced to 0 or 1
  // before it is compared with a bool.
  return value != 0;
}

TEST_F(TcpSocketTest, NoDelayFollowsTheSwitches) {
  for (const bool incoming : {true, false}) {
    for (const bool outgoing : {true, false}) {
      // The switches are static and take effect when a connection is set up, so they are set
      // before Pair. The four combinations show that each acts on its own side only.
      TcpSocket::SetIncomingNoDelay(incoming);
      TcpSocket::SetOutgoingNoDelay(outgoing);
      auto [client, server] = Pair();
      EXPECT_EQ(NoDelayOf(client->GetHandle()), outgoing);
      EXPECT_EQ(NoDelayOf(server->GetHandle()), incoming);
    }
  }
}

TEST_F(TcpSocketTest, WatchesReportThePeersCloseOrReset) {
  struct Case {
    const char* name;
    bool reset;
    const char* text;
  };
  for (const Case& c : {Case{"orderly close", false, "socket shutdown from peer"},
                        Case{"reset", true, "socket error: {"}}) {
    SCOPED_TRACE(c.name);
    auto [client, peer] = RawPair();
    Awaited watch;
    client->WaitExceptionOnWrite(watch.Get(), kNoDeadline);
    // A watch does not complete while the connection is healthy, although the socket is writable
    // the whole time.
    EXPECT_FALSE(watch.Done());
    if (c.reset) {
      // Lingering with a time of zero makes close send a reset instead of an orderly end of
      // stream, which the watch then reports with ECONNRESET as the cause.
      const linger abort{1, 0};
      ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    }
    close(peer);
    const Outcome outcome = watch.Wait();
    EXPECT_EQ(outcome.code, 0x9800D8u);
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
    if (c.reset) {
      EXPECT_EQ(outcome.cause, ECONNRESET);
    }
  }
}

TEST_F(TcpSocketTest, SendDisplacesAWatchWithSuccess) {
  auto [client, server] = Pair();
  Awaited watch;
  // The watch must be in place before the send, which is of the same direction and takes its
  // place. Code 0 therefore tells the watcher that it was displaced, not that anything happened to
  // the connection.
  client->WaitExceptionOnWrite(watch.Get(), kNoDeadline);
  std::string message = "hello";
  std::string target(message.size(), '\0');
  Awaited sending;
  Awaited receiving;
  server->Receive(MakeBuffers(MutableBuffer(target.data(), target.size())), receiving.Get(),
                  kNoDeadline);
  client->Send(MakeBuffers(ConstBuffer(message.data(), message.size())), sending.Get(),
               kNoDeadline);
  EXPECT_EQ(watch.Wait().code, 0u);
  EXPECT_EQ(sending.Wait().code, 0u);
  EXPECT_EQ(receiving.Wait().code, 0u);
  EXPECT_EQ(target, message);
}

TEST_F(TcpSocketTest, ShutdownEndsPendingOperationsOnceAndKeepsTheDescriptor) {
  auto [client, server] = Pair();
  std::string target(10, '\0');
  Awaited receiving;
  Awaited watch;
  client->Receive(MakeBuffers(MutableBuffer(target.data(), target.size())), receiving.Get(),
                  kNoDeadline);
  client->WaitExceptionOnWrite(watch.Get(), kNoDeadline);
  // One call ends the pending receive and the watch on the write side, and both get the error
  // passed here.
  client->Shutdown(TestError());
  EXPECT_EQ(receiving.Wait().code, TestError().GetCode());
  EXPECT_EQ(watch.Wait().code, TestError().GetCode());
  EXPECT_FALSE(client->IsOpen());
  // F_GETFD fails on a closed descriptor, so this shows that the number is still held. Only the
  // destructor gives it up; until then the kernel cannot hand it to another file while an
  // operation may still use it.
  EXPECT_NE(fcntl(client->GetHandle(), F_GETFD), -1);

  // Our own shut sending side: EPIPE, and no signal ends the process.
  const std::string message = "late";
  Awaited sending;
  client->Send(MakeBuffers(ConstBuffer(message.data(), message.size())), sending.Get(),
               kNoDeadline);
  const Outcome late = sending.Wait();
  EXPECT_EQ(late.code, 0x9800E1u);
  EXPECT_NE(late.text.find("sendmsg failed: {"), std::string::npos) << late.text;
  EXPECT_EQ(late.cause, EPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let any stray completion show
}

// The SHA-256 of the file's bytes from `offset` to its end.
std::string DigestOf(const std::string& path, uint64_t offset) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> chunk(kMiB);
  // pread takes the position as an argument, so a short read only advances offset by what it
  // returned. An offset at the end of the file gives the digest of no bytes, which is equal for
  // any two files.
  for (ssize_t got; (got = pread(fd, chunk.data(), chunk.size(), offset)) > 0; offset += got) {
    EVP_DigestUpdate(context, chunk.data(), got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  close(fd);
  // The raw digest bytes, 32 of them for SHA-256, not text; the length is passed because they may
  // contain zeros.
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Truncate fixes the size even when nothing is written, and an unfilled file reads as zeros. A
// receiving file needs its size in advance, because a region extends to the end of its file.
std::shared_ptr<File> MakeFile(const std::string& path, uint64_t size, bool fill) {
  auto file = std::make_shared<LinuxFile>(path, O_RDWR | O_CREAT | O_TRUNC);
  file->Truncate(size);
  if (fill) {
    for (uint64_t offset = 0; offset < size; offset += kMiB) {
      // The last chunk is cut to what remains: a size of 100000 writes one chunk of 100000 bytes.
      // The chunk's number is the seed, so the chunks differ from each other.
      const std::string bytes = Pattern(std::min(kMiB, size - offset), offset / kMiB);
      file->Write(offset, ConstBuffer(bytes.data(), bytes.size()));
    }
  }
  return file;
}

TEST_F(TcpSocketTest, FileRegionsArriveWhole) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t offset;
  };
  // An offset equal to the size makes a region of no bytes, which must still complete on both
  // ends. The offsets 100 and 5000 do not fall on a page boundary.
  const Case cases[] = {
      {"empty", 20000, 20000},
      {"inside one window", 10000, 100},
      {"from 5000 across windows", 100000, 5000},
      // The whole size only where the build runs at full speed.
      {"hundreds of MiB", SizedToBuild(256 * kMiB, 32 * kMiB), 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Pair();
    // Both files have the same size and both regions the same offset, so the receiver expects
    // exactly as many bytes as the sender has.
    auto source = MakeFile(dir / "source", c.size, true);
    auto target = MakeFile(dir / "target", c.size, false);
    Awaited sending;
    Awaited receiving;
    server->ReadFile(FileRegion(target, c.offset), receiving.Get(), kNoDeadline);
    client->SendFile(FileRegion(source, c.offset), sending.Get(), kNoDeadline);
    EXPECT_EQ(sending.Wait().code, 0u);
    EXPECT_EQ(receiving.Wait().code, 0u);
    EXPECT_EQ(DigestOf(dir / "source", c.offset), DigestOf(dir / "target", c.offset));
  }
}

// Maps through the target until the given call, which fails.
class FailingMapFile : public FileDelegateBase {
 public:
  // The base is initialised before the members, so the pointer is dereferenced before it is moved
  // from. target_ then keeps alive the file that the base was given.
  FailingMapFile(std::shared_ptr<File> target, int failing_call)
      : FileDelegateBase(*target), target_(std::move(target)), failing_call_(failing_call) {}
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    // Calls count from 1, and only the one whose number matches fails; those before and after it
    // are mapped.
    if (++calls_ == failing_call_) throw TestError();
    return FileDelegateBase::MapForRead(offset, length);
  }

 private:
  std::shared_ptr<File> target_;
  int failing_call_;
  int calls_ = 0;
};

TEST_F(TcpSocketTest, WindowThatCannotBeMappedFailsTheCallerOrTheOperation) {
  TempDir dir;
  auto [client, server] = Pair();
  auto source = MakeFile(dir / "source", 100000, true);

  // The first window is mapped inside SendFile, on the caller's thread. Its failure is thrown to
  // the caller, and the completion must then not be called as well.
  auto at_start = std::make_shared<FailingMapFile>(source, 1);
  const Error thrown = Vardent::testing::ErrorOf([&client = client, &at_start] {
    client->SendFile(
        FileRegion(at_start, 0), [](const Error&) { ADD_FAILURE(); }, kNoDeadline);
  });
  EXPECT_EQ(thrown.GetCode(), TestError().GetCode());

  // The second window is mapped once the transfer is under way, when there is no caller left to
  // throw to, so the same error arrives through the completion.
  auto later = std::make_shared<FailingMapFile>(source, 2);
  std::string sink(100000, '\0');
  Awaited receiving;
  server->Receive(MakeBuffers(MutableBuffer(sink.data(), sink.size())), receiving.Get(),
                  kNoDeadline);
  Awaited sending;
  client->SendFile(FileRegion(later, 0), sending.Get(), kNoDeadline);
  EXPECT_EQ(sending.Wait().code, TestError().GetCode());
  // The receive is still short of its 100000 bytes and has no failure of its own; shutting down
  // the sender gives it the end of stream that ends it.
  client->Shutdown(TestError());
  EXPECT_EQ(receiving.Wait().code, 0x980190u);
}

// A file transfer whose peer keeps up, on a slow disk, takes turns with the
// other connections of its I/O thread: a message on one of them arrives
// while the transfer goes on, not after it.
TEST_F(TcpSocketTest, FileTransferTakesTurnsWithTheThreadsOtherConnections) {
  // 64 windows: over a second of mapping alone.
  constexpr uint64_t kSize = kMiB;
  TempDir dir;
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reading" : "sending");
    auto [engine, peer] = RawPair();
    auto [client, server] = Pair();
    auto file = std::make_shared<SlowWindowsFile>(MakeFile(dir / "file", kSize, !reading));
    Awaited transfer;
    if (reading) {
      // Room for what comes while a window maps, so the read never waits.
      const int room = 4 << 20;
      ASSERT_EQ(setsockopt(engine->GetHandle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
      engine->ReadFile(FileRegion(file, 0), transfer.Get(), kNoDeadline);
    } else {
      engine->SendFile(FileRegion(file, 0), transfer.Get(), kNoDeadline);
    }
    // The peer, a plain blocking socket, keeps up with the transfer.
    std::thread keeper([peer = peer, reading] {
      std::string bytes(kSize, 'k');
      for (uint64_t done = 0; done < kSize;) {
        const ssize_t moved = reading ? send(peer, bytes.data() + done, kSize - done, MSG_NOSIGNAL)
                                      : recv(peer, bytes.data() + done, kSize - done, 0);
        // A closed or failed connection ends the loop early, so the thread can be joined even when
        // the transfer breaks off.
        if (moved <= 0) break;
        done += static_cast<uint64_t>(moved);
      }
    });
    // The message comes once the I/O thread is inside the transfer.
    if (!Vardent::testing::WaitFor([&file = file] { return file->Mapped() >= 3; })) {
      ADD_FAILURE() << "the transfer never began";
      shutdown(peer, SHUT_RDWR);  // ends the keeper's wait
      // The thread has to be joined on this path too, since destroying a std::thread that is still
      // joinable ends the process.
      keeper.join();
      close(peer);
      continue;
    }
    // Shared: a receive that never came ends only when the socket goes.
    auto got = std::make_shared<char>(0);
    auto mapped_at_message = std::make_shared<std::atomic<uint64_t>>(0);
    Awaited message;
    server->Receive(
        MakeBuffers(MutableBuffer(got.get(), 1)),
        [file, got, mapped_at_message, done = message.Get()](const Error& error) {
          *mapped_at_message = file->Mapped();
          done(error);
        },
        kNoDeadline);
    Awaited sent;
    client->Send(MakeBuffers(ConstBuffer("m", 1)), sent.Get(), kNoDeadline);
    EXPECT_EQ(message.Wait().code, 0u);
    EXPECT_EQ(transfer.Wait().code, 0u);
    // The transfer has been waited for, so the count on the right is final. A message that arrived
    // at 10 windows of 64 passes; one held back until the transfer was over would find the two
    // counts equal.
    EXPECT_LT(mapped_at_message->load(), file->Mapped())
        << "the message waited for the whole transfer";
    EXPECT_EQ(sent.Wait().code, 0u);
    // The keeper uses the descriptor until it returns, so it is joined before the close.
    keeper.join();
    close(peer);
  }
}

}  // namespace
}  // namespace Vardent::Network
