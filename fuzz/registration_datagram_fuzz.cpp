// The storage servers' registration datagram over a real loopback socket:
// each input is a run of datagrams of any length, sent one at a time. Only
// one of exactly 8 bytes is taken, with its bytes and its sender; every
// other is dropped without its bytes reaching the next one. The taken bytes
// read as the session the monitor registers (uint64 little-endian).
//
// Input: datagrams end to end, each a length byte and that many bytes (cut
// short by the input's end).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/buffer.h"
#include "common/buffer_serialization.h"
#include "fuzz/fuzz_check.h"
#include "network/end_point.h"
#include "network/udp_socket.h"

namespace {

using Vardent::Fuzz::Check;
using Vardent::Network::EndPoint;
using Vardent::Network::UdpSocket;

constexpr size_t kDatagramSize = 8;

struct Sockets {
  std::shared_ptr<UdpSocket> receiver;
  EndPoint address;  // the receiver's
  int sender = -1;
  EndPoint sender_address;
};

EndPoint LocalOf(int descriptor) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  Check(getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0,
        "a bound socket has an address");
  return EndPoint("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

const Sockets& GetSockets() {
  static const Sockets sockets = [] {
    Sockets made;
    made.receiver = std::make_shared<UdpSocket>(AF_INET);
    made.receiver->Bind(EndPoint("127.0.0.1:0"));
    made.address = LocalOf(made.receiver->GetHandle());
    made.sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(made.sender, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0, "sender binds");
    made.sender_address = LocalOf(made.sender);
    return made;
  }();
  return sockets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Sockets& sockets = GetSockets();
  size_t at = 0;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    const uint8_t* const bytes = data + at + 1;
    at += 1 + length;
    const ssize_t sent = sendto(sockets.sender, bytes, length, 0, sockets.address.GetData(),
                                sockets.address.GetLength());
    Check(sent == static_cast<ssize_t>(length), "the datagram is sent whole");

    // The monitor receives every datagram into the same buffer.
    static std::array<unsigned char, kDatagramSize> received;
    Vardent::MutableBuffer buffer(received.data(), received.size());
    EndPoint sender;
    const bool taken = sockets.receiver->TryReceive(buffer, &sender);
    Check(taken == (length == kDatagramSize), "only a datagram of 8 bytes is taken");
    if (!taken) continue;
    Check(std::memcmp(received.data(), bytes, kDatagramSize) == 0, "its bytes are the sent ones");
    Check(sender.ToString() == sockets.sender_address.ToString(),
          "its sender is the sending socket");
    uint64_t session = 0;
    Vardent::ConstBuffer reader(received.data(), received.size());
    reader >> session;
    uint64_t expected = 0;
    for (size_t i = 0; i < kDatagramSize; ++i) expected |= uint64_t{bytes[i]} << (8 * i);
    Check(session == expected, "the session is the bytes in little-endian order");
  }
  // Nothing is left for the next input.
  std::array<unsigned char, kDatagramSize> rest{};
  Vardent::MutableBuffer buffer(rest.data(), rest.size());
  EndPoint sender;
  Check(!sockets.receiver->TryReceive(buffer, &sender), "every datagram was read once");
  return 0;
}
