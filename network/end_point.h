// Socket addresses: built from host:port text, printed as address:port, ordered as map keys.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vardent::Network {

// The raw socket address exactly as connect, bind, sendto, getpeername and
// recvfrom take and give it. Only the first length bytes mean anything;
// length 0 is the empty end point.
class EndPoint {
 public:
  // The largest address kind held, the Unix-domain one.
  static constexpr uint32_t kCapacity = 110;

  EndPoint() = default;
  EndPoint(const EndPoint& other);
  // Throws 0x980044 when the source is longer than kCapacity; the
  // destination is then unchanged.
  EndPoint& operator=(const EndPoint& other);
  // host:port; the host is everything before the last colon and goes
  // through the system resolver (which may block). Never throws: text that
  // does not resolve, or a bracketed host, gives an empty end point.
  explicit EndPoint(const std::string& text);

  // Fills `out` with the addresses of `host` (with `port` as the service
  // unless 0), in the resolver's order; false when there are none.
  static bool Resolve(std::vector<EndPoint>& out, const char* host, uint32_t port);

  bool Empty() const { return length_ == 0; }
  // Host byte order; 0 for an empty end point.
  uint16_t GetPort() const;
  // The numeric host; throws 0x9800E3 when getnameinfo refuses the address.
  std::string GetAddress() const;
  // address:port without brackets (::1:4000); "" for an empty end point.
  std::string ToString() const;

  sockaddr* GetData() { return reinterpret_cast<sockaddr*>(address_); }
  const sockaddr* GetData() const { return reinterpret_cast<const sockaddr*>(address_); }
  uint32_t GetLength() const { return length_; }
  // For calls that fill the address: set to kCapacity before, to the
  // reported length after.
  uint32_t* GetLengthPointer() { return &length_; }

  // Empty first, then by family, port (low byte first, as the network-order
  // field reads little-endian), then address bytes; the IPv6 flow label and
  // scope play no part.
  bool operator<(const EndPoint& other) const;

 private:
  alignas(8) unsigned char address_[kCapacity] = {};
  uint32_t length_ = 0;
};

// The text with everything from the last colon cut off; the number after
// that colon as an input stream reads an unsigned int (saturating), the
// default when nothing but white space follows, 0 when no number can be read.
uint32_t SplitPort(std::string& text, uint32_t default_port);
std::string ExtractHost(const std::string& text);
uint32_t ExtractPort(const std::string& text);

}  // namespace Vardent::Network
