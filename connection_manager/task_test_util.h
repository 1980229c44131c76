// Test helpers for task chains on real loopback sockets: roots, raw peers
// and byte strings.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "common/wait_test_util.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/receive_tasks.h"
#include "connection_manager/send_tasks.h"
#include "connection_manager/task.h"
#include "network/socket_test_util.h"

namespace Vardent::testing {

using Network::testing::Awaited;
using Network::testing::Outcome;

// A root that runs whatever children a test adds.
class TestRoot : public CompositeTask<RootTask> {};

// "03 00 61" -> the three bytes.
inline std::string Bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Reads `size` bytes from a blocking descriptor; fewer when the peer sends
// nothing for `idle_ms`.
inline std::string ReadRaw(int fd, size_t size,
                           int idle_ms = static_cast<int>(kWaitBound.count())) {
  timeval timeout{idle_ms / 1000, (idle_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(fd, bytes.data() + done, size - done, 0);
    // A signal to this process is no reason to stop reading.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// What one receive gets within `idle_ms`; empty when nothing came.
inline std::string ReadSome(int fd, int idle_ms) {
  timeval timeout{0, idle_ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string bytes(1 << 16, '\0');
  const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Nothing more arrives within `wait_ms`.
inline bool NothingMore(int fd, int wait_ms = 50) {
  timeval timeout{0, wait_ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

// Writes `bytes` in pieces of at most `chunk` bytes, each its own send.
inline void WriteRaw(int fd, const std::string& bytes, size_t chunk = SIZE_MAX) {
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(chunk, bytes.size() - done);
    const ssize_t sent = send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

// A started pool and multiplexer, and an engine socket connected to a raw
// blocking descriptor.
class ChainTest : public Network::testing::SocketTest {
 protected:
  ChainTest() { Reconnect(); }
  ~ChainTest() override {
    if (raw_ >= 0) close(raw_);
  }

  // A fresh connection, as after a failed read leaves one out of step.
  void Reconnect() {
    if (raw_ >= 0) close(raw_);
    auto [socket, raw] = RawPair();
    socket_ = socket;
    raw_ = raw;
    buffered_.reset();
  }

  // The engine side: the socket itself, or the socket behind a read-ahead
  // buffer.
  std::shared_ptr<AsyncStream> Stream(bool read_ahead) {
    if (!read_ahead) return socket_;
    if (!buffered_) buffered_ = std::make_shared<BufferedStream>(socket_);
    return buffered_;
  }

  // Runs the chain to its end.
  static Outcome Run(const std::shared_ptr<RootTask>& root,
                     const std::shared_ptr<AsyncStream>& stream) {
    Awaited done;
    root->BeginExecute(stream, done.Get());
    return done.Wait();
  }

  std::shared_ptr<Network::TcpSocket> socket_;
  std::shared_ptr<BufferedStream> buffered_;
  int raw_ = -1;
};

}  // namespace Vardent::testing
