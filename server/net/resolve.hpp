// Resolving a listen address ("localhost:9000") to the one socket address to bind.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

#include "base/error.hpp"

namespace heartbeat::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The address to bind of a resolver's answer: its first IPv4 address (an IPv4-mapped IPv6 address
// counts as one), else its first address; nullptr for an empty answer.
const addrinfo* chooseAddress(const addrinfo* answer);

// Splits `address` into host and port, reads the port and resolves the host: a literal IPv4 or IPv6
// address is used as it stands, any other name goes to the system resolver. Errors read "address
// <address>: <reason>" or "lookup <host>: <reason>".
Result<SocketAddress> resolveTcpAddress(std::string_view address);

}  // namespace heartbeat::net
