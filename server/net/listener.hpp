// The server's listening TCP socket: resolved, bound and listening, non-blocking, close-on-exec.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace heartbeat::net {

// The descriptor belongs to whoever holds the listener; it is closed by its owner, not here.
struct Listener {
  int fd = -1;
  std::string address;  // The bound address in host:port form: "127.0.0.1:9000", "[::1]:9000".
};

// Resolves `addr` ("localhost:9000"), binds the first IPv4 address found (else the first address)
// and listens. Errors read "listen tcp 127.0.0.1:9000: bind: address already in use", or "listen
// tcp: lookup ...: ..." and "listen tcp: address ...: ..." when there was no address to bind.
Result<Listener> listenTcp(std::string_view addr);

}  // namespace heartbeat::net
