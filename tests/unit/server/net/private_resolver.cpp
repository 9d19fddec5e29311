// The private resolver's namespaces: user, mount and network, with resolver files in a /tmp of
// their own.
#include "tests/unit/server/net/private_resolver.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_description.hpp"

namespace heartbeat::net {
namespace {

bool writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool writeFile(const char* path, std::string_view text, int flags = 0) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
  const bool written = fd >= 0 && writeText(fd, text);
  if (fd >= 0) close(fd);
  return written;
}

// Mounts a file holding `text` over `target`; the file lives in the private /tmp.
bool bindText(const char* target, std::string_view text) {
  const std::string source = std::string("/tmp/") + (std::strrchr(target, '/') + 1);
  return writeFile(source.c_str(), text, O_CREAT | O_EXCL) &&
         mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

void reportLookupInPrivateNamespaces(std::string_view hostSources,
                                     const std::function<std::string()>& lookUp) {
  const auto failed = [](std::string_view step) {
    writeText(STDERR_FILENO, std::string(step) + ": " + errnoText(errno));
    _exit(1);
  };
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) failed("unshare");
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    failed("map the user");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    failed("make mounts private");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) failed("mount a private /tmp");
  // Hides the sockets of daemons that would look names up outside (a name service cache).
  if (mount("tmpfs", "/var/run", "tmpfs", 0, nullptr) != 0) failed("mount a private /var/run");
  if (!bindText("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")) failed("bind /etc/hosts");
  if (!bindText("/etc/resolv.conf", "nameserver 127.0.0.1\n")) failed("bind /etc/resolv.conf");
  if (!bindText("/etc/nsswitch.conf", "hosts: " + std::string(hostSources) + "\n")) {
    failed("bind /etc/nsswitch.conf");
  }
  writeText(STDERR_FILENO, lookUp());
  _exit(0);
}

}  // namespace heartbeat::net
