// The error of a failed system call: its text names the call, and it keeps the number.
#include "server/net/syscall_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace heartbeat::net {
namespace {

TEST(SyscallError, NamesTheCallAndKeepsTheNumber) {
  const Error error = syscallError("bind", EADDRINUSE);
  EXPECT_EQ(error.text(), "bind: address already in use");
  EXPECT_EQ(error.sysErrno(), EADDRINUSE);
}

TEST(SyscallError, TextWithoutAllocatingCutsANameTooLongForItsRoom) {
  EXPECT_EQ(syscallText("accept4", EMFILE).view(), "accept4: too many open files");
  const std::string name(kCallNameMax + 8, 'c');
  EXPECT_EQ(syscallText(name, EMFILE).view(),
            std::string(kCallNameMax, 'c') + ": too many open files");
}

}  // namespace
}  // namespace heartbeat::net
