// Errno texts: the system's description with a lower-case first letter, a number when it has none.
#include "server/net/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace heartbeat::net {
namespace {

TEST(ErrnoText, LowerCasesTheSystemDescription) {
  const std::pair<int, std::string_view> cases[] = {
      {EADDRINUSE, "address already in use"},
      {EMFILE, "too many open files"},
      {EACCES, "permission denied"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {4242, "errno 4242"},
      {-1, "errno -1"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(errnoText(err), text) << err;
}

TEST(ErrnoText, SyscallErrorNamesTheCallAndKeepsTheNumber) {
  const Error error = syscallError("bind", EADDRINUSE);
  EXPECT_EQ(error.text(), "bind: address already in use");
  EXPECT_EQ(error.sysErrno(), EADDRINUSE);
}

}  // namespace
}  // namespace heartbeat::net
