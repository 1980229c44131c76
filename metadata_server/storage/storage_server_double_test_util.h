// A storage server for tests: announces itself by datagram, answers the
// storage-server requests from an in-memory chunk set, and misbehaves on cue.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vardent::testing {

// One thread serves TCP and UDP on one host:port (127.0.0.x). Every period
// it sends the monitor its 8-byte datagram (little-endian): 0 until a
// chunk-table request told it its id, that id afterwards.
//
// Its own codec of the wire: a request is uint64 type id, uint64 invoke id,
// then the fields; an answer is uint32 result code, uint64 invoke id, then on
// success the response fields; integers little-endian, vectors and strings
// with a uint32 count. It knows GetChunksTable, RestoreChunk, MoveChunks and
// DeleteChunks; anything else closes the connection.
//
// GetChunksTable answers with the whole set as added when the server id it
// carries differs from the last one answered, else with the changes since,
// at most `page` ids per reply, `remaining` telling how many are left.
// RestoreChunk adds its chunk, MoveChunks its chunks, DeleteChunks removes.
class StorageServerDouble {
 public:
  enum class Fault {
    kNone,
    kSilent,    // no datagrams, requests never answered
    kSlow,      // each answer after `slow_delay`
    kRefusing,  // every request answered with kRefusalCode
  };
  static constexpr uint32_t kRefusalCode = 0x980097;
  static constexpr uint64_t kGetChunksTable = 0xb0feaa3c08568a92;
  static constexpr uint64_t kRestoreChunk = 0x3ec7e232edcd4d4c;
  static constexpr uint64_t kMoveChunks = 0x8e598092dcac418d;
  static constexpr uint64_t kDeleteChunks = 0xa51f635608f403ae;

  // Serves at host:port and announces itself to `monitor_port` on
  // 127.0.0.1 every `period`; a period of 0 announces only through Announce.
  // Its replies report `state` and `utilization` from the first on: a
  // SetReport just after construction can come after the first reply, and
  // one reply of utilization 0 makes the server a balancing receiver.
  StorageServerDouble(std::string host, uint16_t port, uint16_t monitor_port,
                      std::chrono::milliseconds period, uint8_t state = 1, uint32_t utilization = 0)
      : host_(std::move(host)), port_(port), period_(period) {
    state_ = state;
    utilization_ = utilization;
    monitor_ = MakeAddress("127.0.0.1", monitor_port);
    const sockaddr_in own = MakeAddress(host_, port_);
    listening_ = socket(AF_INET, SOCK_STREAM, 0);
    datagram_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bound_ = bind(listening_, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) == 0 &&
             listen(listening_, 16) == 0 &&
             bind(datagram_, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) == 0;
    if (pipe(wake_) != 0) bound_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  ~StorageServerDouble() {
    stopping_ = true;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(wake_[1], &byte, 1);
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listening_);
    close(datagram_);
    close(wake_[0]);
    close(wake_[1]);
  }
  StorageServerDouble(StorageServerDouble const&) = delete;
  StorageServerDouble& operator=(StorageServerDouble const&) = delete;

  bool Bound() const { return bound_; }
  // CPU time of its serving thread, to tell its share from the monitor's.
  std::chrono::nanoseconds CpuTime() {
    clockid_t clock;
    timespec time{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &time) != 0) {
      return std::chrono::nanoseconds(0);
    }
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }

  // ---- What it holds and reports ----
  void AddChunks(std::vector<uint64_t> const& chunks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t chunk : chunks) AddLocked(chunk);
  }
  // Many at once, without per-id bookkeeping: the ids must be new and
  // ascending, and the next reply sends them all as added.
  void AddManyChunks(uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t i = 0; i < count; ++i) {
      chunks_.push_back(first + i);
      added_.push_back(first + i);
    }
    std::sort(chunks_.begin(), chunks_.end());
  }
  void RemoveChunks(std::vector<uint64_t> const& chunks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t chunk : chunks) RemoveLocked(chunk);
  }
  std::vector<uint64_t> Chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  void SetReport(uint8_t state, uint32_t utilization, uint16_t movements = 0,
                 uint16_t restorations = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    utilization_ = utilization;
    movements_ = movements;
    restorations_ = restorations;
  }
  void SetPage(size_t page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = page;
  }
  void SetFault(Fault fault, std::chrono::milliseconds slow_delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    slow_delay_ = slow_delay;
  }
  // Forgets its id and its connections: announces 0 again, and the next
  // poll, carrying a new id, gets the whole set.
  void Restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = 0;
    restart_ = true;
  }

  // ---- What it was asked ----
  uint64_t Id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }
  struct Poll {
    uint64_t session;
    uint64_t server_id;
    std::chrono::steady_clock::time_point when;
  };
  std::vector<Poll> Polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }
  size_t PollCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_.size();
  }
  struct Restore {
    uint8_t k;
    uint64_t chunk;
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point when;
  };
  std::vector<Restore> Restores() {
    std::lock_guard<std::mutex> lock(mutex_);
    return restores_;
  }
  struct Move {
    std::string source;
    std::vector<uint64_t> chunks;
  };
  std::vector<Move> Moves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return moves_;
  }
  std::vector<std::vector<uint64_t>> Deletes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deletes_;
  }

  // One datagram carrying `value`, from the serving port.
  void Announce(uint64_t value) {
    unsigned char bytes[8];
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(value);
      value >>= 8;
    }
    sendto(datagram_, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&monitor_),
           sizeof(monitor_));
  }

 private:
  static sockaddr_in MakeAddress(std::string const& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
  }

  // The mutex is held. A change the monitor has not heard of yet cancels
  // against its opposite instead of travelling twice.
  void AddLocked(uint64_t chunk) {
    auto at = std::lower_bound(chunks_.begin(), chunks_.end(), chunk);
    if (at != chunks_.end() && *at == chunk) return;
    chunks_.insert(at, chunk);
    if (!std::erase(removed_, chunk)) added_.push_back(chunk);
  }
  void RemoveLocked(uint64_t chunk) {
    auto at = std::lower_bound(chunks_.begin(), chunks_.end(), chunk);
    if (at == chunks_.end() || *at != chunk) return;
    chunks_.erase(at);
    if (!std::erase(added_, chunk)) removed_.push_back(chunk);
  }

  void Run() {
    auto next_datagram = std::chrono::steady_clock::now();
    while (!stopping_) {
      bool restart = false;
      Fault fault;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        restart = std::exchange(restart_, false);
        fault = fault_;
      }
      if (restart) {
        for (int fd : connections_) close(fd);
        connections_.clear();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_datagram) {
        if (fault != Fault::kSilent && period_.count() != 0) Announce(Id());
        next_datagram = now + (period_.count() != 0 ? period_ : std::chrono::milliseconds(50));
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listening_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_datagram - now).count();
      if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 1))) <= 0) {
        continue;
      }
      if (fds[1].revents & POLLIN) {
        const int fd = accept(listening_, nullptr, nullptr);
        if (fd >= 0) {
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
          connections_.push_back(fd);
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (!Serve(fds[i].fd)) {
          close(fds[i].fd);
          std::erase(connections_, fds[i].fd);
        }
      }
    }
  }

  // Reads exactly `size` bytes; false at the end of the connection.
  static bool ReadAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
      const ssize_t got = recv(fd, bytes, size, 0);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  template <class T>
  static bool Read(int fd, T& value) {
    unsigned char bytes[sizeof(T)];
    if (!ReadAll(fd, bytes, sizeof(T))) return false;
    value = 0;
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
    return true;
  }
  static bool ReadIds(int fd, std::vector<uint64_t>& ids) {
    uint32_t count = 0;
    if (!Read(fd, count)) return false;
    ids.resize(count);
    for (uint64_t& id : ids) {
      if (!Read(fd, id)) return false;
    }
    return true;
  }
  static bool ReadString(int fd, std::string& text) {
    uint32_t length = 0;
    if (!Read(fd, length) || length > 65536) return false;
    text.resize(length);
    return ReadAll(fd, text.data(), length);
  }
  template <class T>
  static void Put(std::vector<unsigned char>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
      out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
  static void PutIds(std::vector<unsigned char>& out, std::vector<uint64_t> const& ids) {
    Put<uint32_t>(out, static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) Put(out, id);
  }

  // One request; false to close the connection.
  bool Serve(int fd) {
    uint64_t type = 0, invoke = 0;
    if (!Read(fd, type) || !Read(fd, invoke)) return false;
    std::vector<unsigned char> fields;
    if (type == kGetChunksTable) {
      uint64_t session = 0, server_id = 0;
      if (!Read(fd, session) || !Read(fd, server_id)) return false;
      AnswerChunksTable(session, server_id, fields);
    } else if (type == kRestoreChunk) {
      Restore restore{};
      uint32_t count = 0;
      if (!Read(fd, restore.k) || !Read(fd, restore.chunk) || !Read(fd, count)) return false;
      restore.addresses.resize(count);
      for (std::string& address : restore.addresses) {
        if (!ReadString(fd, address)) return false;
      }
      restore.when = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (fault_ != Fault::kRefusing) AddLocked(restore.chunk);
      restores_.push_back(std::move(restore));
    } else if (type == kMoveChunks) {
      Move move;
      if (!ReadString(fd, move.source) || !ReadIds(fd, move.chunks)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (fault_ != Fault::kRefusing) {
        for (uint64_t chunk : move.chunks) AddLocked(chunk);
      }
      moves_.push_back(std::move(move));
    } else if (type == kDeleteChunks) {
      std::vector<uint64_t> chunks;
      if (!ReadIds(fd, chunks)) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      if (fault_ != Fault::kRefusing) {
        for (uint64_t chunk : chunks) RemoveLocked(chunk);
      }
      deletes_.push_back(std::move(chunks));
    } else {
      return false;
    }
    Fault fault;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fault = fault_;
      delay = slow_delay_;
    }
    if (fault == Fault::kSilent) return true;
    if (fault == Fault::kSlow) std::this_thread::sleep_for(delay);
    std::vector<unsigned char> answer;
    Put<uint32_t>(answer, fault == Fault::kRefusing ? kRefusalCode : 0);
    Put(answer, invoke);
    if (fault != Fault::kRefusing) answer.insert(answer.end(), fields.begin(), fields.end());
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t put = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return false;
      sent += static_cast<size_t>(put);
    }
    return true;
  }

  void AnswerChunksTable(uint64_t session, uint64_t server_id, std::vector<unsigned char>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    polls_.push_back({session, server_id, std::chrono::steady_clock::now()});
    if (fault_ == Fault::kRefusing) return;
    if (server_id != answered_id_) {
      added_ = chunks_;
      removed_.clear();
      answered_id_ = server_id;
    }
    id_ = server_id;
    const size_t removed = std::min(removed_.size(), page_);
    const size_t added = std::min(added_.size(), page_ - removed);
    std::vector<uint64_t> added_page(added_.begin(), added_.begin() + added);
    std::vector<uint64_t> removed_page(removed_.begin(), removed_.begin() + removed);
    added_.erase(added_.begin(), added_.begin() + added);
    removed_.erase(removed_.begin(), removed_.begin() + removed);
    out.reserve(25 + 8 * (added + removed));
    Put<uint8_t>(out, state_);
    PutIds(out, added_page);
    PutIds(out, removed_page);
    Put<uint64_t>(out, added_.size() + removed_.size());
    Put(out, utilization_);
    Put(out, movements_);
    Put(out, restorations_);
  }

  std::string const host_;
  uint16_t const port_;
  std::chrono::milliseconds const period_;
  sockaddr_in monitor_{};
  int listening_ = -1;
  int datagram_ = -1;
  int wake_[2] = {-1, -1};
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<int> connections_;  // the serving thread's own

  std::mutex mutex_;              // guards everything below
  std::vector<uint64_t> chunks_;  // ascending
  std::vector<uint64_t> added_;   // not yet reported
  std::vector<uint64_t> removed_;
  uint64_t id_ = 0;
  uint64_t answered_id_ = 0;
  bool restart_ = false;
  uint8_t state_ = 1;
  uint32_t utilization_ = 0;
  uint16_t movements_ = 0;
  uint16_t restorations_ = 0;
  size_t page_ = SIZE_MAX;
  Fault fault_ = Fault::kNone;
  std::chrono::milliseconds slow_delay_{0};
  std::vector<Poll> polls_;
  std::vector<Restore> restores_;
  std::vector<Move> moves_;
  std::vector<std::vector<uint64_t>> deletes_;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace Vardent::testing
