// The datagram socket on which storage servers announce themselves: bind, receive, shut down.
#pragma once

#include <memory>

#include "common/buffer.h"
#include "common/exception.h"
#include "network/end_point.h"
#include "network/operation.h"

namespace Vardent::Network {

// Made with std::make_shared: each pending receive holds the socket. Has no
// lock and no send. The descriptor closes with the last holder.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // Throws 0x9800DD.
  explicit UdpSocket(int family);
  // A failed close is printed.
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Non-blocking, bind without SO_REUSEADDR, so an address in use fails;
  // throws 0x9800DA or 0x9800DC for the failed step.
  void Bind(const EndPoint& end_point);
  // One datagram is one message: the receive completes, on a pool thread,
  // with a datagram of exactly the buffer's size, its bytes in `buffer` and
  // its sender in `*sender`. Shorter, longer and empty datagrams are dropped
  // and the receive goes on, so bytes of unrelated datagrams are never
  // joined. An empty buffer completes at once. No deadline. The memory of
  // `buffer` and `*sender` stays valid until the completion has run.
  void ReceiveFrom(const MutableBuffer& buffer, EndPoint* sender, Completion&& completion);
  // Ends a pending receive with `reason` (non-zero) and closes the sending
  // side; the descriptor stays open.
  void Shutdown(const Error& reason);
  int GetHandle() const { return descriptor_; }

  // One attempt of a receive: true when `buffer` has been filled. Throws
  // 0x9800E0.
  bool TryReceive(MutableBuffer& buffer, EndPoint* sender);

 private:
  const int descriptor_;
};

class ReceiveBufferFromOperation : public BaseOperation<false> {
 public:
  ReceiveBufferFromOperation(Completion&& completion, const MutableBuffer& buffer, EndPoint* sender,
                             std::shared_ptr<UdpSocket> socket);

  bool Run() override { return socket_->TryReceive(buffer_, sender_); }
  WantedFlag GetWantedFlag() override { return kWantRead; }
  bool IsReplaceable() override { return false; }

 private:
  MutableBuffer buffer_;  // the caller's memory; emptied when filled
  EndPoint* sender_;
  std::shared_ptr<UdpSocket> socket_;
};

}  // namespace Vardent::Network
