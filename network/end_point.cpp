// Socket addresses.
#include "network/end_point.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/exception.h"
#include "network/socket_error.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/end_point";
constexpr size_t kHostBufferSize = 256;

// Byte offsets of the system's layout for AF_INET and AF_INET6.
constexpr size_t kPortOffset = 2;
constexpr size_t kIpv4Offset = 4;
constexpr size_t kIpv4Size = 4;
// IPv6 puts four bytes of flow label between port and address, so the address starts at 8 rather
// than 4.
constexpr size_t kIpv6Offset = 8;
constexpr size_t kIpv6Size = 16;

int CompareBytes(const unsigned char* left, const unsigned char* right, size_t size) {
  return std::memcmp(left, right, size);
}

int Sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

EndPoint::EndPoint(const EndPoint& other) : length_(other.length_) {
  // A length past the storage (a truncated address) must not overrun it;
  // assignment from such a copy is still refused.
  std::memcpy(address_, other.address_, std::min(length_, kCapacity));
}

EndPoint& EndPoint::operator=(const EndPoint& other) {
  if (this == &other) return *this;
  if (other.length_ > kCapacity) {
    VARDENT_THROW(0x980044, kFile, 46, "operator=", "Source length %1% exceeds data size %2%",
                  other.length_, kCapacity);
  }
  length_ = other.length_;
  // Only length_ bytes are replaced; the tail of a longer earlier address stays in the storage, so
  // readers must stop at length_.
  std::memcpy(address_, other.address_, length_);
  return *this;
}

EndPoint::EndPoint(const std::string& text) {
  if (text.empty()) return;
  const std::string host = ExtractHost(text);
  std::vector<EndPoint> found;
  if (Resolve(found, host.c_str(), 0)) *this = found.front();
  // Written after the host, whose assignment replaces these bytes. The cast keeps the low 16 bits:
  // 70000 becomes 70000 - 65536 = 4464. When the host did not resolve, the port is stored too, but
  // length_ stays 0 and the end point still counts as empty.
  const uint16_t port = htons(static_cast<uint16_t>(ExtractPort(text)));
  std::memcpy(address_ + kPortOffset, &port, sizeof(port));
}

bool EndPoint::Resolve(std::vector<EndPoint>& out, const char* host, uint32_t port) {
  out.clear();
  if (host == nullptr || *host == '\0') return false;
  char service[16];
  if (port != 0) std::snprintf(service, sizeof(service), "%u", port);
  addrinfo* results = nullptr;
  // Without hints the resolver may list one address several times, once for each socket type, so
  // `out` can hold duplicates.
  if (getaddrinfo(host, port != 0 ? service : nullptr, nullptr, &results) != 0) return false;
  for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
    if (result->ai_addrlen > kCapacity) continue;
    EndPoint& added = out.emplace_back();
    added.length_ = result->ai_addrlen;
    std::memcpy(added.address_, result->ai_addr, result->ai_addrlen);
  }
  freeaddrinfo(results);
  return !out.empty();
}

uint16_t EndPoint::GetPort() const {
  // An empty end point can still hold port bytes left by the text constructor, so the length
  // decides first.
  if (Empty()) return 0;
  uint16_t port;
  std::memcpy(&port, address_ + kPortOffset, sizeof(port));
  return ntohs(port);
}

std::string EndPoint::GetAddress() const {
  char host[kHostBufferSize] = {};
  if (getnameinfo(GetData(), length_, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    const int error_number = errno;
    VARDENT_THROW(0x9800E3, kFile, 88, "GetAddress", "getnameinfo failed with error: {%1%}",
                  MakePosixError(error_number));
  }
  return host;
}

std::string EndPoint::ToString() const {
  if (Empty()) return std::string();
  return GetAddress() + ":" + std::to_string(GetPort());
}

bool EndPoint::operator<(const EndPoint& other) const {
  // True only for empty against non-empty; two empty end points are equivalent.
  if (Empty() || other.Empty()) return Empty() && !other.Empty();
  sa_family_t family;
  sa_family_t other_family;
  std::memcpy(&family, address_, sizeof(family));
  std::memcpy(&other_family, other.address_, sizeof(other_family));
  if (family != other_family) return family < other_family;
  // Lengths are compared first, so the byte comparison runs over the same count on both sides;
  // widening to 64 bits keeps the unsigned difference from wrapping.
  const auto whole = [&] {
    if (length_ != other.length_) return Sign(int64_t{length_} - int64_t{other.length_});
    return CompareBytes(address_, other.address_, length_);
  };
  if (family != AF_INET && family != AF_INET6) return whole() < 0;
  uint16_t port;
  uint16_t other_port;
  std::memcpy(&port, address_ + kPortOffset, sizeof(port));
  std::memcpy(&other_port, other.address_ + kPortOffset, sizeof(other_port));
  // The fields are compared unconverted: on a little-endian machine port 256, bytes 01 00, reads
  // as 1 and port 1, bytes 00 01, as 256, so 256 comes first.
  if (port != other_port) return port < other_port;
  if (family == AF_INET) {
    return CompareBytes(address_ + kIpv4Offset, other.address_ + kIpv4Offset, kIpv4Size) < 0;
  }
  return CompareBytes(address_ + kIpv6Offset, other.address_ + kIpv6Offset, kIpv6Size) < 0;
}

uint32_t SplitPort(std::string& text, uint32_t default_port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return default_port;
  std::istringstream stream(text.substr(colon + 1));
  text.resize(colon);
  stream >> std::ws;
  // Reached with nothing but white space after the colon, as in "host:"; the text has already been
  // cut by then.
  if (stream.eof()) return default_port;
  // A failed read leaves 0, an overflowing one the largest value.
  unsigned int port = 0;
  // Reading stops at the first character that is no digit: "80x" gives 80.
  stream >> port;
  return port;
}

std::string ExtractHost(const std::string& text) {
  std::string host = text;
  SplitPort(host, 0);
  return host;
}

uint32_t ExtractPort(const std::string& text) {
  std::string copy = text;
  return SplitPort(copy, 0);
}

}  // namespace Vardent::Network
