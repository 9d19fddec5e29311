// The listen backlog: the system's somaxconn limit, read once per process.
#include "server/net/listen_backlog.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>

namespace heartbeat::net {
namespace {

// Turns the text of somaxconn into a backlog that listen() can take, falling back to the default
// when the text gives no usable number. The kernel release matters only for values above the old
// maximum. The system is asked once, and later calls get the stored result.
constexpr int kDefaultBacklog = 128;
constexpr std::uint32_t kBacklogCeiling = 16777215;
constexpr int kOldKernelMax = 65535;

// The leading decimal number of `text`, stopping beyond `limit`; consumes the digits read.
std::uint32_t leadingNumber(std::string_view& text, std::uint32_t limit) {
  // No digits also gives 0, which backlogFrom treats like a written 0. A value within the limit
  // grows to at most ten times it plus nine, which fits 32 bits for both limits used here.
  std::uint32_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    if (value <= limit) value = value * 10 + static_cast<std::uint32_t>(text.front() - '0');
    text.remove_prefix(1);
  }
  return value;
}

bool kernelOlderThan41(std::string_view release) {
  const std::uint32_t major = leadingNumber(release, 1000);
  // A release without a dot after its first number, such as the empty one of a failed uname,
  // counts as recent, so nothing is cut.
  if (!release.starts_with('.')) return false;
  release.remove_prefix(1);
  const std::uint32_t minor = leadingNumber(release, 1000);
  return major < 4 || (major == 4 && minor < 1);
}

// The view points into `names`, which must outlive it.
std::string_view kernelRelease(utsname& names) {
  if (uname(&names) != 0) return {};
  return names.release;
}

}  // namespace

int backlogFrom(std::string_view somaxconn, std::string_view release) {
  const std::uint32_t value = leadingNumber(somaxconn, kBacklogCeiling);
  if (value == 0 || value >= kBacklogCeiling) return kDefaultBacklog;
  // 70000 becomes 65535 on "3.10.0" but stays 70000 on "4.1.0".
  if (value > kOldKernelMax && kernelOlderThan41(release)) return kOldKernelMax;
  return static_cast<int>(value);
}

int listenBacklog() {
  // Initialised once even when threads race here; a later change to the file goes unnoticed.
  static const int backlog = [] {
    const int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kDefaultBacklog;
    char text[32];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    if (length <= 0) return kDefaultBacklog;
    utsname names;
    return backlogFrom(std::string_view(text, static_cast<std::size_t>(length)),
                       kernelRelease(names));
  }();
  return backlog;
}

}  // namespace heartbeat::net
