// The plain TCP stream over one non-blocking descriptor: connect, accept, transfers, watches.
#pragma once

#include <atomic>
#include <memory>

#include "common/job.h"
#include "network/async_stream.h"
#include "network/file_memory_map.h"

namespace Vardent::Network {

// Made with std::make_shared (pending operations hold it). The only user of
// the TCP system calls for connected sockets.
//
// Each operation binds one Try step to the socket; a step returns true when
// finished, false to wait for readiness, and throws an Error to fail. The
// socket has no lock: a read step and a write step may run at once on two
// threads, steps of one direction never do. The descriptor is set before the
// socket is used (by BeginConnect, or by the accept's step before its
// completion) and closed only by the destructor.
class TcpSocket : public AsyncStream, public Job, public std::enable_shared_from_this<TcpSocket> {
 public:
  // At most this many pieces go to one sendmsg or recvmsg.
  static constexpr uint64_t kMaxPieces = 1024;

  // Opens nothing.
  explicit TcpSocket(std::shared_ptr<FinalizedJobGuard>&& guard);
  // Closes the descriptor; a failure is printed, not thrown.
  ~TcpSocket() override;

  // Never throws an Error: every failure reaches the completion. Deadline:
  // now plus the default timeout.
  void BeginConnect(const EndPoint& end_point, Completion&& completion);
  // The address (any port) a later BeginConnect binds to before it
  // connects, when the families match: peers that tell servers apart by
  // source address see the one this server listens on. Empty: the
  // system's choice.
  void SetSource(const EndPoint& source) { source_ = source; }
  // A later BeginConnect fails as if the process had no descriptor left
  // (EMFILE) when the descriptor it gets is `ceiling` or above: the owner
  // keeps those for its files. Negative: no ceiling.
  void SetDescriptorCeiling(int ceiling) { descriptor_ceiling_ = ceiling; }
  // Accepts one connection from `listening` into this socket, without
  // deadline. The operation holds `keeper` until the engine lets it go, so
  // whoever owns `listening` can keep it open while an attempt may run.
  void BeginAccept(int listening, Completion&& completion,
                   std::shared_ptr<const void> keeper = nullptr);

  void Send(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
            const Clock::time_point& deadline) override;
  bool SendHere(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                const Clock::time_point& deadline) override;
  void Receive(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
               const Clock::time_point& deadline) override;
  void ReceiveAtLeast(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                      Completion&& completion, const Clock::time_point& deadline) override;
  bool ReceiveAtLeastHere(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                          Completion&& completion, const Clock::time_point& deadline) override;
  void WaitExceptionOnRead(Completion&& completion, const Clock::time_point& deadline) override;
  void WaitExceptionOnWrite(Completion&& completion, const Clock::time_point& deadline) override;
  void SendFile(const FileRegion& region, Completion&& completion,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRegion& region, Completion&& completion,
                const Clock::time_point& deadline) override;
  // Throws 0x9800E3. An accepted socket answers the address its accept
  // returned, without a system call.
  EndPoint GetPeer() override;
  int GetHandle() override { return descriptor_.load(std::memory_order_acquire); }
  void Shutdown(const Error& reason) override;
  // Throw 0x9800DA; return 0.
  int SetSendBufferSize(int size) override;
  int SetReceiveBufferSize(int size) override;

  // A descriptor is present and Shutdown has not been called.
  virtual bool IsOpen();

  // Whether accepted (incoming) and connecting (outgoing) sockets get
  // TCP_NODELAY; both true until configured.
  static void SetIncomingNoDelay(bool enabled);
  static void SetOutgoingNoDelay(bool enabled);

 private:
  // Builds the operation of `step` with its bound arguments and hands it to
  // the multiplexer under `descriptor`.
  template <bool kWrite, WantedFlag kFlag, class Step, class... Args>
  void Start(int descriptor, Completion&& completion, Clock::time_point deadline, Step step,
             Args&&... args);
  template <bool kWrite, WantedFlag kFlag, class Step, class... Args>
  OperationPtr MakeOperation(Completion&& completion, Clock::time_point deadline, Step step,
                             Args&&... args);

  void StartWatch(bool write, Completion&& completion, const Clock::time_point& deadline);

  bool TryConnect(EndPoint& end_point, bool& first_attempt);
  bool TryAccept(int& listening, std::shared_ptr<const void>& keeper);
  bool TryWrite(std::shared_ptr<Buffers>& buffers);
  bool TryRead(std::shared_ptr<Buffers>& buffers);
  // `minimum` counts down the bytes still required.
  bool TryReadAtLeast(std::shared_ptr<Buffers>& buffers, uint64_t& minimum);
  bool TrySendFile(std::shared_ptr<FileMemoryMapReader>& reader);
  bool TryReadFile(std::shared_ptr<FileMemoryMapWriter>& writer);
  // Never returns: the connection's failure, or the peer's shutdown.
  bool OnException();

  // One sendmsg (MSG_NOSIGNAL) or recvmsg over `count` pieces; the byte
  // count, or -1 when the call would block. Throw 0x9800E1 and 0x9800E0.
  int SendPieces(iovec* pieces, uint64_t count);
  int ReceivePieces(iovec* pieces, uint64_t count);

  static void InitSocket(int descriptor);
  static void SetNoDelay(int descriptor, int value);
  static void SetSockOpt(int descriptor, int level, int name, int value);

  // -1 while there is none. Atomic because IsOpen and GetHandle may be asked
  // on other threads than the one that sets it.
  std::atomic<int> descriptor_{-1};
  EndPoint source_;              // set before BeginConnect
  int descriptor_ceiling_ = -1;  // set before BeginConnect
  // The peer of an accepted socket; written once by the accept's step before
  // its completion is posted, read-only afterwards.
  EndPoint accepted_peer_;
  bool peer_known_ = false;
  // Set by Shutdown on any thread.
  std::atomic<bool> shut_{false};
  // Watches started and not yet completed, per direction (0 read, 1 write).
  // A transfer whose first attempt finished at once would never reach the
  // queue and so leave a watch of its direction in place; while a watch may
  // be there, a transfer goes straight to the queue and displaces it.
  std::atomic<int> watches_[2] = {0, 0};

  inline static std::atomic<bool> incoming_no_delay_{true};
  inline static std::atomic<bool> outgoing_no_delay_{true};
};

}  // namespace Vardent::Network
