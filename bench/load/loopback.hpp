// Loopback addresses for the bench's clients: 127.0.0.N:PORT, and the Nth connection's source.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace loopback {

// Sources cycle through 127.0.0.1, 127.0.0.2, ... so one port pair never runs out of local ports.
constexpr int kConnectionsPerSource = 20'000;

inline sockaddr_in address(int lastOctet, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(lastOctet));
  return a;
}

// The source address (any port) of the connection with this index.
inline sockaddr_in sourceFor(int index) { return address(1 + index / kConnectionsPerSource, 0); }

}  // namespace loopback
