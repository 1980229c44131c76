// A loopback TCP port for a test server that is configured by number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>

namespace Vardent::Network::testing {

// A port below the kernel's ephemeral range that binds now. A port the
// kernel handed out (bind to 0) would race every outgoing connection of the
// tests running in parallel, which draw from that range; below it only other
// test servers compete, and each process starts at its own random place.
inline uint16_t UnusedLoopbackPort() {
  constexpr int kLowest = 10000;
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  if (ephemeral_low <= kLowest + 1) ephemeral_low = 65536;
  const int span = ephemeral_low - kLowest;
  static std::atomic<uint64_t> next{
      static_cast<uint64_t>(getpid()) * 7919u +
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int tries = 0; tries < span; ++tries) {
    const uint16_t port = static_cast<uint16_t>(kLowest + next.fetch_add(1) % span);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (bound) return port;
  }
  return 0;
}

}  // namespace Vardent::Network::testing
