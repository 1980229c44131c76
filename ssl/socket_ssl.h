// The TLS stream over a connected or accepted TCP socket: handshakes with peer checks, transfers,
// close alert.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "network/async_stream.h"
#include "network/file_memory_map.h"

namespace Vardent::Ssl {

// Made with std::make_shared (pending operations hold it) over a TCP stream
// that is connected or accepted, and a context of the certificates manager.
//
// Each operation binds one Try step; the step's want-write flag, which it
// sets from the library's answer, chooses the readiness of the next attempt,
// so a receive may wait for writability and a send for readability.
//
// The SSL object has no lock of its own while a first attempt on the
// starting thread, an attempt on the I/O thread, Shutdown and the destructor
// may meet, so every use of it holds mutex_, and only around library calls:
// never across Multiplexer::Add or Cancel, whose first attempts take it.
//
// The library's error queue is per thread. It is cleared before every call
// whose failure is classified, so what HandleResult folds belongs to that
// call and no stale entry left on a pool thread can fail a healthy one.
class Socket : public Network::AsyncStream, public std::enable_shared_from_this<Socket> {
 public:
  using ContextPtr = std::shared_ptr<SSL_CTX>;

  // The largest record payload: small pieces are packed up to this size.
  static constexpr uint64_t kStagingSize = 16384;

  // The identity of a client certificate, filled by the server handshake.
  struct PeerIdentity {
    std::string common_name;
    std::string unstructured_name;
    std::string unstructured_address;
    std::string email;
    std::string serial;  // upper-case hexadecimal
  };

  // Throws 0x9800C8 "No context is given to socket!", "SSL_new" or
  // "SSL_set_fd".
  Socket(std::shared_ptr<Network::AsyncStream> inner, const ContextPtr& context);
  // Shuts the inner stream down (its failure swallowed), then frees the
  // SSL object.
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The client and server handshakes, deadline now plus the default timeout.
  // A client refuses a server it cannot verify, and one its context does
  // not ask to verify (0x9800CA "SSL_connect"). A server requires a client
  // certificate that verified and whose subject has a common name, an
  // unstructured name or an unstructured address.
  void BeginConnect(Network::Completion&& completion);
  void BeginAccept(Network::Completion&& completion);

  void Send(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
            const Clock::time_point& deadline) override;
  void Receive(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
               const Clock::time_point& deadline) override;
  // At least `minimum` bytes (all the room when it holds fewer), and then
  // whatever is left of the last record read.
  void ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& buffers, uint64_t minimum,
                      Network::Completion&& completion, const Clock::time_point& deadline) override;
  // The inner socket's watches on the same descriptor: a TLS transfer of
  // the direction displaces them.
  void WaitExceptionOnRead(Network::Completion&& completion,
                           const Clock::time_point& deadline) override;
  void WaitExceptionOnWrite(Network::Completion&& completion,
                            const Clock::time_point& deadline) override;
  void SendFile(const FileRegion& region, Network::Completion&& completion,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRegion& region, Network::Completion&& completion,
                const Clock::time_point& deadline) override;
  Network::EndPoint GetPeer() override { return inner_->GetPeer(); }
  int GetHandle() override { return inner_->GetHandle(); }
  // The first call alone acts: cancels the pending operations with
  // `reason`, then sends the close alert (without waiting for the peer's)
  // and shuts the TCP side; at once when the alert is out or the object
  // failed.
  void Shutdown(const Error& reason) override;
  int SetSendBufferSize(int size) override { return inner_->SetSendBufferSize(size); }
  int SetReceiveBufferSize(int size) override { return inner_->SetReceiveBufferSize(size); }
  // No close alert sent or received, and no fatal failure.
  virtual bool IsOpen();

  // Valid once BeginAccept has succeeded.
  PeerIdentity GetPeerIdentity();

  // Folds the calling thread's library error queue, oldest first, into
  // `error`: 0x9800D1 (error, 0x9800D1 (0x9800D3 of P, 0x9800D3 of Q)) for
  // entries P then Q; `error` itself when the queue is empty. Leaves the
  // queue empty.
  static Error ProcessErrorQueue(Error error);

 private:
  template <bool kWrite, class Step, class... Args>
  void Start(Network::Completion&& completion, Clock::time_point deadline, bool want_write,
             Step step, Args&&... args);

  // `completion` counted in watches_ while the inner stream's watch of the
  // direction is pending.
  Network::Completion CountWatch(bool write, Network::Completion&& completion);

  // Steps, run under no lock; each takes mutex_ around its library calls.
  bool TryConnect(bool& want_write);
  bool TryAccept(bool& want_write);
  bool TryWrite(bool& want_write, std::shared_ptr<Network::Buffers>& buffers);
  bool TryRead(bool& want_write, std::shared_ptr<Network::Buffers>& buffers);
  bool TryReadAtLeast(bool& want_write, std::shared_ptr<Network::Buffers>& buffers,
                      uint64_t& minimum);
  bool TrySendFile(bool& want_write, std::shared_ptr<FileMemoryMapReader>& reader);
  bool TryReadFile(bool& want_write, std::shared_ptr<FileMemoryMapWriter>& writer);
  bool TryDisconnect(bool& want_write);
  // Reads into the pieces until `minimum` bytes have come, then what the
  // library still holds decrypted.
  bool ReadPieces(bool& want_write, Network::Buffers& buffers, uint64_t& minimum, bool at_least);
  // Sends from (reader) or receives into (writer) the file windows.
  template <class Windows>
  bool TransferWindows(bool& want_write, Windows& windows);

  // Classifies `result` of the call named by `context`, which failed with
  // errno `error_number`: false to wait (want_write set), true when done;
  // throws the rewritten context otherwise. Under mutex_.
  bool HandleResult(int result, int error_number, bool& want_write, Error& context);
  // The completion of the close alert: shuts the TCP side whatever came.
  void OnDisconnected(const Error& result) const;

  // Checks of a finished server handshake; fills identity_. Under mutex_.
  void CheckPeer();

  const std::shared_ptr<Network::AsyncStream> inner_;
  // Watches handed to the inner stream and not yet completed, per direction
  // (0 read, 1 write): a TLS operation whose first attempt finished at once
  // would never reach the queue and so leave such a watch in place; while one
  // may be there, the operation goes straight to the queue and displaces it.
  std::atomic<int> watches_[2] = {0, 0};
  // 1 until the first Shutdown takes it.
  std::atomic<uint8_t> open_{1};

  Mutex mutex_;  // guards ssl_ and identity_
  SSL* ssl_;
  PeerIdentity identity_;
};

}  // namespace Vardent::Ssl
