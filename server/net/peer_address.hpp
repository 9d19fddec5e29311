// The host:port text of a socket address, made without allocating: "127.0.0.1:80", "[::1]:80".
#pragma once

#include <net/if.h>
#include <sys/socket.h>

#include <cstddef>
#include <string_view>

namespace heartbeat::net {

// The longest text: "[" + eight groups of four hex digits + "%" + an interface name + "]:" + five
// port digits.
inline constexpr std::size_t kPeerAddressTextMax = 1 + 39 + 1 + (IF_NAMESIZE - 1) + 2 + 5;

// Writes the text of an IPv4 or IPv6 address into `out` and returns a view of it; IPv6 groups in
// lower-case hex without leading zeros, the first longest run of two or more zero groups as "::",
// an IPv4-mapped address in dotted form. A zone is the interface name, or its decimal index when no
// interface has it. Brackets stand around a host that holds ':' or '%'. Any other family (or a null
// address) gives an empty text.
std::string_view formatPeerAddress(const sockaddr* addr, char (&out)[kPeerAddressTextMax]);

}  // namespace heartbeat::net
