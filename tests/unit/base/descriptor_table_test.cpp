// The descriptor table grown at start: the descriptor borrowed to grow it is given back, and one
// already open there, or among 0, 1 and 2, is left as it is.
#include "base/descriptor_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/unit/server/net/open_descriptors.hpp"

namespace heartbeat {
namespace {

constexpr int kLimit = 64;  // the soft descriptor limit of the child

// The inode of what `fd` is open on, or 0 when it is closed.
ino_t inodeOn(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Runs growDescriptorTable in a child whose soft limit is kLimit, with the highest descriptor the
// limit allows open on a pipe when `highestOpen`, and errno set to EBADF before the call: the exit
// status has bit 0 set when that descriptor changed, bit 1 when standard error did, bit 2 when
// the number of descriptors open changed.
int growInChild(bool highestOpen) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(64);
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(64);
    if (highestOpen && ::dup2(ends[0], kLimit - 1) != kLimit - 1) ::_exit(64);
    const ino_t highest = inodeOn(kLimit - 1);
    const ino_t standardError = inodeOn(STDERR_FILENO);
    const int before = net::openDescriptorCount();
    errno = EBADF;  // whatever errno held before, only a descriptor found closed is borrowed
    growDescriptorTable(65'536);
    int wrong = inodeOn(kLimit - 1) == highest ? 0 : 1;
    if (inodeOn(STDERR_FILENO) != standardError) wrong |= 2;
    if (net::openDescriptorCount() != before) wrong |= 4;
    ::_exit(wrong);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(DescriptorTable, GivesTheBorrowedDescriptorBackAndLeavesOneOpenThereAsItIs) {
  EXPECT_EQ(growInChild(false), 0) << "the highest descriptor closed before";
  EXPECT_EQ(growInChild(true), 0) << "the highest descriptor open on a pipe";
}

}  // namespace
}  // namespace heartbeat
