// Descriptors 0, 1 and 2 held open from the start, so that nothing the process opens takes them.
#include "base/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_description.hpp"

namespace heartbeat {

Result<void> openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Those below are open, so the lowest free descriptor, the one open hands out, is this one.
    if (::open("/dev/null", O_RDWR) < 0) {
      const int err = errno;
      return std::unexpected(Error("open /dev/null: " + errnoText(err), err));
    }
  }
  return {};
}

}  // namespace heartbeat
