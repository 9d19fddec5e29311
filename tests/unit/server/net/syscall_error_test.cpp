// The error of a failed system call: its text names the call, and it keeps the number.
#include "server/net/syscall_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace heartbeat::net {
namespace {

TEST(SyscallError, NamesTheCallAndKeepsTheNumber) {
  const Error error = syscallError("bind", EADDRINUSE);
  EXPECT_EQ(error.text(), "bind: address already in use");
  EXPECT_EQ(error.sysErrno(), EADDRINUSE);
}

}  // namespace
}  // namespace heartbeat::net
