// Test helpers for the outgoing transport: a short request with one field each
// way, completions that must run once, and loopback peers (a scripted raw peer
// and an answering server that can be restarted on its port).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/request_task.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "trace/formatter.h"

namespace Vardent::testing {

// Request: u64 type 0x42, u64 invoke id, u64 value. Response: u32 code,
// u64 invoke id, u64 answer when the code is 0.
class Echo : public BasicRequestT<0x42> {
 public:
  explicit Echo(uint64_t value = 0) : value(value) {}
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(value)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(answer)); }
  uint64_t value;
  uint64_t answer = 0;
};

inline constexpr size_t kEchoRequestSize = 24;

// Outcomes by id; a second call for one id is recorded and fails the test.
// The completions share the record, so one that runs after the fixture is
// gone (a request a failed test left open) writes nowhere freed.
class Outcomes {
 public:
  RequestCompletion Make(int id) {
    return [record = record_, id](const Error& error) {
      std::lock_guard<std::mutex> lock(record->mutex);
      if (record->codes.count(id) != 0) ADD_FAILURE() << "completion " << id << " called again";
      record->codes[id] = error.GetCode();
      record->texts[id] = ErrorToText(error);
      ++record->calls;
    };
  }
  // Waits (bounded) until `count` completions ran, then a little for extras.
  bool Wait(size_t count, std::chrono::milliseconds limit = kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Calls() >= count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Calls() == count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->calls;
  }
  uint32_t Code(int id) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->codes.count(id) ? record_->codes[id] : ~0u;
  }
  std::string Text(int id) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->texts[id];
  }

 private:
  struct Record {
    std::mutex mutex;
    std::map<int, uint32_t> codes;     // guarded by mutex
    std::map<int, std::string> texts;  // guarded by mutex
    size_t calls = 0;                  // guarded by mutex
  };
  const std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Waits up to the wait bound for `condition`.
template <class Condition>
bool Eventually(Condition&& condition) {
  return WaitFor(condition);
}

// A blocking loopback listener driven by the test thread.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port = 0) {
    listening_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    Network::EndPoint end_point = Network::testing::Loopback(AF_INET, port);
    EXPECT_EQ(bind(listening_, end_point.GetData(), end_point.GetLength()), 0) << errno;
    EXPECT_EQ(listen(listening_, 64), 0);
    end_point_ = Network::testing::LocalOf(listening_);
  }
  ~RawPeer() {
    for (int fd : accepted_) close(fd);
    close(listening_);
  }
  const Network::EndPoint& GetEndPoint() const { return end_point_; }
  uint16_t GetPort() const {
    return ntohs(reinterpret_cast<const sockaddr_in*>(end_point_.GetData())->sin_port);
  }

  // The next connection, or -1 after `limit`.
  int Accept(std::chrono::milliseconds limit = kWaitBound) {
    pollfd entry{listening_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return -1;
    const int fd = accept(listening_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  // Whether a connection waits to be accepted within `limit`.
  bool Pending(std::chrono::milliseconds limit) {
    pollfd entry{listening_, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(limit.count())) == 1;
  }

  // Exactly `size` bytes, or fewer when the peer closed or `limit` passed.
  static std::string Read(int fd, size_t size, std::chrono::milliseconds limit = kWaitBound) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
      char chunk[4096];
      const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), size - bytes.size()), 0);
      if (got <= 0) break;
      bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
  }
  struct Request {
    uint64_t type = 0;
    uint64_t invoke = 0;
    uint64_t value = 0;
  };
  // One Echo request; type 0 when none came.
  static Request ReadEcho(int fd, std::chrono::milliseconds limit = kWaitBound) {
    const std::string bytes = Read(fd, kEchoRequestSize, limit);
    Request request;
    if (bytes.size() != kEchoRequestSize) return request;
    std::memcpy(&request.type, bytes.data(), 8);
    std::memcpy(&request.invoke, bytes.data() + 8, 8);
    std::memcpy(&request.value, bytes.data() + 16, 8);
    return request;
  }
  // The response header and, for code 0, the answer (or `answer_bytes` of it).
  static void Answer(int fd, uint32_t code, uint64_t invoke, uint64_t answer,
                     size_t answer_bytes = 8) {
    std::string bytes(12 + (code == 0 ? answer_bytes : 0), '\0');
    std::memcpy(bytes.data(), &code, 4);
    std::memcpy(bytes.data() + 4, &invoke, 8);
    if (code == 0) std::memcpy(bytes.data() + 12, &answer, answer_bytes);
    WriteAll(fd, bytes);
  }
  static void WriteAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Whether the peer closed `fd` within `limit`; unread bytes are dropped.
  static bool Closed(int fd, std::chrono::milliseconds limit = kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[4096];
      if (recv(fd, chunk, sizeof(chunk), 0) <= 0) return true;
    }
  }

 private:
  int listening_ = -1;
  Network::EndPoint end_point_;
  std::vector<int> accepted_;
};

// Answers every Echo request on every connection with value * 2, one thread
// per connection. Stop closes the listener and every connection; Start
// listens again on the same port.
class EchoServer {
 public:
  EchoServer() { Start(); }
  ~EchoServer() { Stop(); }

  void Start() {
    if (port_ == 0) {
      // Fixed from now on: clients read it while the server restarts. Below
      // the ephemeral range, so no outgoing connection takes it meanwhile.
      port_ = Network::testing::UnusedLoopbackPort();
      end_point_ = Network::testing::Loopback(AF_INET, port_);
    }
    peer_ = std::make_unique<RawPeer>(port_);
    running_ = true;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  void Stop() {
    if (!running_.exchange(false)) return;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    connections_.clear();
    peer_.reset();
  }
  const Network::EndPoint& GetEndPoint() const { return end_point_; }
  int Connections() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    while (running_) {
      const int fd = peer_->Accept(std::chrono::milliseconds(20));
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    while (running_) {
      const std::string bytes = RawPeer::Read(fd, kEchoRequestSize, std::chrono::milliseconds(50));
      if (bytes.empty()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 0) == 1) {
          char byte;
          if (recv(fd, &byte, 1, MSG_PEEK) <= 0) return;
        }
        continue;
      }
      std::string rest = bytes.size() < kEchoRequestSize
                             ? RawPeer::Read(fd, kEchoRequestSize - bytes.size())
                             : std::string();
      const std::string request = bytes + rest;
      if (request.size() != kEchoRequestSize) return;
      uint64_t invoke, value;
      std::memcpy(&invoke, request.data() + 8, 8);
      std::memcpy(&value, request.data() + 16, 8);
      RawPeer::Answer(fd, 0, invoke, value * 2);
    }
  }

  uint16_t port_ = 0;
  Network::EndPoint end_point_;
  std::unique_ptr<RawPeer> peer_;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;  // guarded by mutex_
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// A pool, a multiplexer and a running client manager.
class ClientTransportTest : public Network::testing::SocketTest {
 protected:
  ClientTransportTest() {
    SetKeepConnectionTime(std::chrono::seconds(10));
    manager_.RegisterInstance();
  }
  ~ClientTransportTest() override {
    manager_.Stop();
    Network::AsyncStream::SetDefaultTimeout(kWaitBound);
  }

  ClientConnectionManagerImpl manager_;
};

}  // namespace Vardent::testing
