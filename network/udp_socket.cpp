// The datagram socket.
#include "network/udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "network/multiplexer.h"
#include "network/socket_bind.h"
#include "network/socket_error.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/udp_socket";

}  // namespace

UdpSocket::UdpSocket(int family) : descriptor_(socket(family, SOCK_DGRAM, 0)) {
  if (descriptor_ < 0) {
    const int error_number = errno;
    VARDENT_THROW(0x9800DD, kFile, 22, "UdpSocket", "Socket create failed with error: {%1%}",
                  MakePosixError(error_number));
  }
}

UdpSocket::~UdpSocket() {
  if (close(descriptor_) == 0) return;
  const int error_number = errno;
  VARDENT_ERROR(0x9800E5, kFile, 30, "~UdpSocket", "Close socket failed with error: {%1%}",
                MakePosixError(error_number))
      .Print();
}

void UdpSocket::Bind(const EndPoint& end_point) {
  // UDP has no TIME_WAIT to wait out; with SO_REUSEADDR a second server on
  // the same address would bind too and take datagrams meant for the first.
  ReuseAndBind(descriptor_, end_point, AddressReuse::kRefused,
               Trace::Text(VARDENT_STATIC_TEXT(kFile)), 36,
               Trace::Text(VARDENT_STATIC_TEXT("Bind")));
}

void UdpSocket::ReceiveFrom(const MutableBuffer& buffer, EndPoint* sender,
                            Completion&& completion) {
  OperationPtr operation = std::make_shared<ReceiveBufferFromOperation>(
      std::move(completion), buffer, sender, shared_from_this());
  Multiplexer::Instance()->Add(descriptor_, std::move(operation));
}

bool UdpSocket::TryReceive(MutableBuffer& buffer, EndPoint* sender) {
  const uint64_t size = buffer.GetSize();
  if (size == 0) return true;
  *sender->GetLengthPointer() = EndPoint::kCapacity;
  // MSG_TRUNC gives a longer datagram's real length, so it can be told from
  // one that fits exactly.
  const ssize_t length = recvfrom(descriptor_, buffer.GetData(), size, MSG_TRUNC, sender->GetData(),
                                  sender->GetLengthPointer());
  if (length < 0) {
    const int error_number = errno;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
      return false;
    }
    VARDENT_THROW(0x9800E0, kFile, 68, "TryReceive", "recvfrom failed with error: {%1%}",
                  MakePosixError(error_number));
  }
  // Any other length is dropped; the readiness of a further datagram brings
  // the next attempt.
  if (static_cast<uint64_t>(length) != size) return false;
  buffer.Cut(size);
  return true;
}

void UdpSocket::Shutdown(const Error& reason) {
  Multiplexer::Instance()->Cancel(descriptor_, reason);
  shutdown(descriptor_, SHUT_WR);
}

ReceiveBufferFromOperation::ReceiveBufferFromOperation(Completion&& completion,
                                                       const MutableBuffer& buffer,
                                                       EndPoint* sender,
                                                       std::shared_ptr<UdpSocket> socket)
    : BaseOperation<false>(std::move(completion), Clock::time_point::max()),
      buffer_(buffer),
      sender_(sender),
      socket_(std::move(socket)) {}

}  // namespace Vardent::Network
