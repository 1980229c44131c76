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

// A port below the kernel's ephemeral range that binds now on 127.0.0.1 and,
// for a group of servers on the loopback addresses after it, on each of the
// first `addresses` of them. A port the kernel handed out (bind to 0) would
// race every outgoing connection of the tests running in parallel, which
// draw from that range; below it only other test servers compete, and each
// process starts at its own random place.
inline uint16_t UnusedLoopbackPort(int addresses = 1) {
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
    bool bound = true;
    for (int i = 0; bound && i < addresses; ++i) {
      const int probe = socket(AF_INET, SOCK_STREAM, 0);
      if (probe < 0) return 0;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i));
      address.sin_port = htons(port);
      bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(probe);
    }
    if (bound) return port;
  }
  return 0;
}

}  // namespace Vardent::Network::testing
