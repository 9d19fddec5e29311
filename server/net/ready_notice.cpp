// The readiness notice to a service manager: one "READY=1" datagram to the socket it named.
#include "server/net/ready_notice.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "server/net/syscall_error.hpp"

namespace heartbeat::net {

Result<void> notifyReady(const char* notifySocket) {
  if (notifySocket == nullptr || *notifySocket == '\0') return {};
  const std::string_view name(notifySocket);
  const std::string prefix = "notify socket " + std::string(name) + ": ";
  const auto failed = [&prefix](Error inner) -> Result<void> {
    std::string text = prefix + inner.text();
    return std::unexpected(Error(std::move(text), std::move(inner)));
  };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.front() != '/' && name.front() != '@') {
    return std::unexpected(Error(prefix + "neither an absolute path nor an abstract name"));
  }
  // A path keeps its terminating zero; an abstract name starts with a zero byte and has none.
  const std::size_t pathBytes = name.front() == '/' ? name.size() + 1 : name.size();
  if (pathBytes > sizeof address.sun_path) return std::unexpected(Error(prefix + "name too long"));
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes);

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(syscallError("socket", errno));
  constexpr std::string_view kReady = "READY=1";
  // A manager that has stopped reading its socket, whose queue is full, gets no notice: waiting
  // for room would keep the service from serving for as long as the manager is stuck.
  const ssize_t sent = sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&address), length);
  const int sendErrno = errno;
  close(fd);
  if (sent < 0) return failed(syscallError("sendto", sendErrno));
  return {};
}

}  // namespace heartbeat::net
