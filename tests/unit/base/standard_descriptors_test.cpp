// Standard descriptors: each closed one of 0, 1 and 2 is opened on /dev/null, open ones stay.
#include "base/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/unit/server/net/open_descriptors.hpp"

namespace heartbeat {
namespace {

// The character device of /dev/null, or 0 for anything else open on `fd`.
dev_t deviceOn(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return 0;
  return info.st_rdev;
}

// Runs in a child with `closed` closed and 0, 1 and 2 otherwise on a pipe: the exit status has bit
// `fd` set for each standard descriptor that is not where it should be afterwards, bit 3 when the
// call failed, bit 4 when it opened more descriptors than were closed.
int runWithClosed(const std::vector<int>& closed) {
  const pid_t child = ::fork();
  if (child == 0) {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(64);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(ends[1], fd);
    ::close(ends[0]);
    ::close(ends[1]);
    struct stat pipeInfo {};
    ::fstat(STDOUT_FILENO, &pipeInfo);
    for (const int fd : closed) ::close(fd);
    struct stat devNull {};
    ::stat("/dev/null", &devNull);
    const int before = net::openDescriptorCount();
    // Whatever errno held before, only a descriptor found closed is opened.
    errno = EBADF;
    int wrong = openStandardDescriptors() ? 0 : 8;
    if (net::openDescriptorCount() != before + static_cast<int>(closed.size())) wrong |= 16;
    for (int fd = 0; fd <= 2; ++fd) {
      bool wasClosed = false;
      for (const int c : closed) wasClosed = wasClosed || c == fd;
      struct stat info {};
      const bool right = wasClosed ? deviceOn(fd) == devNull.st_rdev
                                   : ::fstat(fd, &info) == 0 && info.st_ino == pipeInfo.st_ino;
      if (!right) wrong |= 1 << fd;
    }
    ::_exit(wrong);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(StandardDescriptors, OpensTheClosedOnesOnDevNullAndLeavesTheOthers) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name = "closed:";
    for (const int fd : closed) name += " " + std::to_string(fd);
    EXPECT_EQ(runWithClosed(closed), 0) << name;
  }
}

}  // namespace
}  // namespace heartbeat
