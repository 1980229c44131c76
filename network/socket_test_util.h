// Test helpers for sockets: a running pool and multiplexer, loopback pairs, completion waits.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/exception.h"
#include "common/file_delegate.h"
#include "common/file_test_util.h"
#include "common/wait_test_util.h"
#include "network/end_point.h"
#include "network/listener.h"
#include "network/multiplexer.h"
#include "network/operation_test_util.h"
#include "network/tcp_socket.h"
#include "trace/formatter.h"

namespace Vardent::Network::testing {

// The application blocks SIGPIPE before any thread exists, and so do the
// tests: a write to a reset connection must fail with EPIPE, not end the
// process.
inline const bool kSigpipeBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// One completion's outcome and the thread it ran on.
struct Outcome {
  uint32_t code = ~0u;
  std::string text;
  std::thread::id thread;
  int cause = -1;  // the system error number nested in the error, or -1
};

// A completion whose outcome can be awaited; a second call fails the test.
// The completion shares its state, so it may run after the Awaited is gone.
class Awaited {
 public:
  Completion Get() {
    return [state = state_](const Error& error) {
      Outcome outcome{error.GetCode(), ErrorToText(error), std::this_thread::get_id(),
                      Vardent::testing::CauseOf(error)};
      std::lock_guard<std::mutex> lock(state->mutex);
      if (++state->calls > 1) {
        ADD_FAILURE() << "completion called again: " << outcome.text;
        return;
      }
      state->promise.set_value(outcome);
    };
  }
  // The outcome, or code ~0u when none came in time.
  Outcome Wait(std::chrono::milliseconds timeout = Vardent::testing::kWaitBound) {
    if (future_.wait_for(timeout) != std::future_status::ready) return Outcome{};
    return future_.get();
  }
  bool Done() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  struct State {
    std::mutex mutex;
    int calls = 0;
    std::promise<Outcome> promise;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<Outcome> future_ = state_->promise.get_future();
};

inline EndPoint Loopback(int family = AF_INET, uint16_t port = 0) {
  return EndPoint(std::string(family == AF_INET6 ? "::1" : "127.0.0.1") + ":" +
                  std::to_string(port));
}

// The local address the descriptor is bound to.
inline EndPoint LocalOf(int descriptor) {
  EndPoint local;
  *local.GetLengthPointer() = EndPoint::kCapacity;
  EXPECT_EQ(getsockname(descriptor, local.GetData(), local.GetLengthPointer()), 0);
  return local;
}

// A plain blocking socket listening on an ephemeral IPv4 loopback port, for
// test servers of raw bytes; `address` receives "127.0.0.1:<port>". The
// caller closes it.
inline int ListenOnLoopback(std::string& address, int backlog = 16) {
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  EXPECT_EQ(listen(listening, backlog), 0);
  socklen_t length = sizeof(bound);
  getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
  address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  return listening;
}

// A disk that takes its time over every window a transfer maps, as a busy
// one does: at the default wait each attempt of a transfer ends after one
// window.
class SlowWindowsFile : public FileDelegateBase {
 public:
  static constexpr auto kPerWindow = std::chrono::milliseconds(20);

  explicit SlowWindowsFile(std::shared_ptr<File> target,
                           std::chrono::milliseconds wait = kPerWindow)
      : FileDelegateBase(*target), target_(std::move(target)), wait_(wait) {}
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    std::this_thread::sleep_for(wait_);
    mapped_.fetch_add(1);
    return FileDelegateBase::MapForRead(offset, length);
  }
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override {
    std::this_thread::sleep_for(wait_);
    mapped_.fetch_add(1);
    return FileDelegateBase::MapForWrite(offset, length);
  }
  // The windows mapped so far.
  uint64_t Mapped() const { return mapped_.load(); }

 private:
  const std::shared_ptr<File> target_;
  const std::chrono::milliseconds wait_;
  std::atomic<uint64_t> mapped_{0};
};

// A started pool and one-unit multiplexer, with a default timeout as long
// as the tests' waits.
class SocketTest : public ::testing::Test {
 protected:
  SocketTest() {
    EXPECT_TRUE(kSigpipeBlocked);
    AsyncStream::SetDefaultTimeout(Vardent::testing::kWaitBound);
    std::string text =
        "<MetadataServer><NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout>"
        "<Milliseconds>20</Milliseconds></InterruptTimeout></NetworkOptions></MetadataServer>";
    text.append(2, '\0');
    multiplexer_.LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
    multiplexer_.Start();
  }
  ~SocketTest() override {
    multiplexer_.Stop();
    TcpSocket::SetIncomingNoDelay(true);
    TcpSocket::SetOutgoingNoDelay(true);
  }

  static std::shared_ptr<TcpSocket> NewSocket() { return std::make_shared<TcpSocket>(nullptr); }

  // A listener on an ephemeral loopback port.
  std::shared_ptr<Listener> NewListener(int family = AF_INET) {
    auto listener = std::make_shared<Listener>();
    listener->Listen(Loopback(family));
    return listener;
  }

  // A connected pair of engine sockets: the client's and the accepted one.
  std::pair<std::shared_ptr<TcpSocket>, std::shared_ptr<TcpSocket>> Pair(int family = AF_INET) {
    auto listener = NewListener(family);
    std::promise<std::shared_ptr<AsyncStream>> accepted;
    listener->StartAcception(
        [&accepted](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
          EXPECT_EQ(error.GetCode(), 0u) << ErrorToText(error);
          accepted.set_value(stream);
        },
        nullptr);
    auto client = NewSocket();
    Awaited connected;
    client->BeginConnect(LocalOf(listener->GetHandle()), connected.Get());
    EXPECT_EQ(connected.Wait().code, 0u);
    auto server = std::dynamic_pointer_cast<TcpSocket>(accepted.get_future().get());
    listener->Stop();
    return {client, server};
  }

  // An engine client connected to a plain blocking descriptor, which the
  // caller closes.
  std::pair<std::shared_ptr<TcpSocket>, int> RawPair() {
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    EndPoint any = Loopback();
    EXPECT_EQ(bind(listening, any.GetData(), any.GetLength()), 0);
    EXPECT_EQ(listen(listening, 1), 0);
    auto client = NewSocket();
    Awaited connected;
    client->BeginConnect(LocalOf(listening), connected.Get());
    EXPECT_EQ(connected.Wait().code, 0u);
    const int peer = accept(listening, nullptr, nullptr);
    close(listening);
    return {client, peer};
  }

  RunningPool pool_{4};
  Multiplexer multiplexer_;
};

}  // namespace Vardent::Network::testing
