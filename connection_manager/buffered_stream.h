// A connection's stream with one read-ahead buffer shared by all its readers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/buffer.h"
#include "network/async_stream.h"

namespace Vardent {

// Wraps the connection's stream; everything but the receiving side is passed
// through. A receive that the buffered bytes can fill takes them and makes no
// system call; otherwise one read of the inner stream takes at least the
// missing bytes and at most the free room, so it never waits for more than
// the field needs. Large receives bypass the buffer. ReadFile takes the
// buffered bytes first.
//
// Readers of one connection run one after another (one receive in flight),
// so the buffer has no lock; the pool's posting orders their accesses.
// Made with std::make_shared.
class BufferedStream : public Network::AsyncStream,
                       public std::enable_shared_from_this<BufferedStream> {
 public:
  static constexpr uint64_t kDefaultCapacity = 64 * 1024;

  explicit BufferedStream(std::shared_ptr<Network::AsyncStream> inner,
                          uint64_t capacity = kDefaultCapacity);
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // Fills `target` from the buffered bytes when they suffice; false leaves
  // everything as it was.
  bool TryTake(const MutableBuffer& target);
  // Fills `target` exactly; `completion` runs as a pool task.
  void ReceiveInto(const MutableBuffer& target, Network::Completion&& completion,
                   const Clock::time_point& deadline);

  // Receives at least one more byte into the buffer, keeping what is
  // buffered; for readers that wait for a small header, so that a failure
  // or time-out loses nothing already received. Call only when the buffer
  // has room.
  void ReceiveAhead(Network::Completion&& completion, const Clock::time_point& deadline);
  // As ReceiveAhead, but bytes that have already arrived are taken in this
  // call: then true, and the completion is dropped uncalled.
  bool ReceiveAheadHere(Network::Completion&& completion, const Clock::time_point& deadline);

  // Bytes received and not yet taken.
  uint64_t GetBuffered() const { return end_ - begin_; }
  // The first of them, for a reader that decodes in place and then Skips
  // what it used.
  const char* PeekBuffered() const { return buffer_.get() + begin_; }
  void Skip(uint64_t bytes) { begin_ += std::min(bytes, end_ - begin_); }
  const std::shared_ptr<Network::AsyncStream>& GetInner() const { return inner_; }

  // Whether the server's connection manager already tracks the connection,
  // so that its later requests skip the manager's shared lock.
  bool IsTracked() const { return tracked_.load(std::memory_order_acquire); }
  void SetTracked() { tracked_.store(true, std::memory_order_release); }

  void Send(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
            const Clock::time_point& deadline) override;
  bool SendHere(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
                const Clock::time_point& deadline) override;
  // As the inner stream's, completion always posted.
  void Receive(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
               const Clock::time_point& deadline) override;
  void ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& buffers, uint64_t minimum,
                      Network::Completion&& completion, const Clock::time_point& deadline) override;
  void WaitExceptionOnRead(Network::Completion&& completion,
                           const Clock::time_point& deadline) override;
  void WaitExceptionOnWrite(Network::Completion&& completion,
                            const Clock::time_point& deadline) override;
  void SendFile(const FileRegion& region, Network::Completion&& completion,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRegion& region, Network::Completion&& completion,
                const Clock::time_point& deadline) override;
  Network::EndPoint GetPeer() override;
  int GetHandle() override;
  void Shutdown(const Error& reason) override;
  int SetSendBufferSize(int size) override;
  int SetReceiveBufferSize(int size) override;

 private:
  bool ReceiveAheadOn(bool here, Network::Completion&& completion,
                      const Clock::time_point& deadline);
  // Copies buffered bytes into the unconsumed pieces; returns the count.
  uint64_t Drain(Network::Buffers& buffers);
  // Fills what `Drain` left of `buffers` from the inner stream.
  void Fill(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
            const Clock::time_point& deadline);

  const std::shared_ptr<Network::AsyncStream> inner_;
  const uint64_t capacity_;
  const std::unique_ptr<char[]> buffer_;
  // The buffered bytes are [begin_, end_) of buffer_.
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  std::atomic<bool> tracked_{false};
};

}  // namespace Vardent
