// Splitting "host:port" and "[host]:port" texts into their host and port.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace heartbeat::net {

// Views into the text that was split; the port may be empty.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "127.0.0.1:80" gives 127.0.0.1 and 80, "[::1]:80" gives ::1 and 80; the first rule broken names
// the failure, e.g. "address 1.2.3.4: missing port in address".
Result<HostPort> splitHostPort(std::string_view address);

// The error of a malformed address: "address <address>: <reason>", or the reason alone for an empty
// address.
Error addressError(std::string_view address, std::string_view reason);

}  // namespace heartbeat::net
