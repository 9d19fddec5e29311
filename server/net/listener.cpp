// The server's listening TCP socket: resolved, bound and listening, non-blocking, close-on-exec.
#include "server/net/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "server/net/listen_backlog.hpp"
#include "server/net/peer_address.hpp"
#include "server/net/resolve.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::net {
namespace {

// Closes the socket on every way out but success.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (fd_ >= 0) close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string addressText(const sockaddr* addr) {
  char text[kPeerAddressTextMax];
  return std::string(formatPeerAddress(addr, text));
}

// The bound socket, or the inner error of the call that failed: "socket: ...", "setsockopt: ...",
// "bind: ..." or "listen: ...".
Result<Listener> openSocket(const SocketAddress& address) {
  const int fd = socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(syscallError("socket", errno));
  SocketGuard guard(fd);

  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(syscallError("setsockopt", errno));
  }
  if (address.family() == AF_INET6) {
    const int off = 0;
    // Serving IPv4 through an IPv6 socket is welcome but not needed; a refusal is not an error.
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, address.get(), address.length) != 0)
    return std::unexpected(syscallError("bind", errno));
  if (listen(fd, listenBacklog()) != 0) return std::unexpected(syscallError("listen", errno));

  // The port the system picked for port 0; the requested address should the question fail.
  SocketAddress bound = address;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  return Listener{guard.release(), addressText(bound.get())};
}

}  // namespace

Result<Listener> listenTcp(std::string_view addr) {
  const auto address = resolveTcpAddress(addr);
  if (!address)
    return std::unexpected(Error("listen tcp: " + address.error().text(), address.error()));

  auto listener = openSocket(*address);
  if (!listener) {
    const Error& inner = listener.error();
    return std::unexpected(
        Error("listen tcp " + addressText(address->get()) + ": " + inner.text(), inner));
  }
  return listener;
}

}  // namespace heartbeat::net
