// Writing a text whole: partial and interrupted writes continued, a full non-blocking one awaited.
#include "base/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace heartbeat {

int writeAll(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // The flag belongs to the open file, which others share: it is waited out, never cleared.
    // A hang-up or error shows as readiness, and the next write reports it.
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0) {
      if (errno != EINTR) return errno;
    }
  }
  return 0;
}

}  // namespace heartbeat
