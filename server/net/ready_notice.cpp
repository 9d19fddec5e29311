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
#include <system_error>
#include <thread>
#include <utility>

#include "server/net/syscall_error.hpp"

namespace heartbeat::net {
namespace {

Result<void> sendNotice(const char* notifySocket, int flags) {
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
  const ssize_t sent = sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL | flags,
                              reinterpret_cast<const sockaddr*>(&address), length);
  const int sendErrno = errno;
  close(fd);
  if (sent < 0) return failed(syscallError("sendto", sendErrno));
  return {};
}

}  // namespace

Result<void> notifyReady(const char* notifySocket) {
  return sendNotice(notifySocket, MSG_DONTWAIT);
}

void announceReady(const char* notifySocket) {
  const Result<void> sent = notifyReady(notifySocket);
  if (sent || sent.error().sysErrno() != EAGAIN) return;
  // The manager's queue is full: a thread of its own waits for room, and serving need not. Should
  // no thread be had, the notice is dropped and the manager's start timeout tells.
  try {
    std::thread([name = std::string(notifySocket)] { (void)sendNotice(name.c_str(), 0); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace heartbeat::net
