// The process's descriptor table grown once at start, while the process has a single thread.
#include "base/descriptor_table.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace heartbeat {

void growDescriptorTable(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) return;
  const rlim_t highest = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_cur) - 1;
  const int fd = static_cast<int>(highest);
  // The descriptor is only borrowed to make the table reach it: one in use stays as it is.
  if (fd <= STDERR_FILENO || ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  if (::dup2(STDERR_FILENO, fd) == fd) ::close(fd);
}

}  // namespace heartbeat
