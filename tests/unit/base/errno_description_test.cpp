// Errno texts: the system's description with a lower-case first letter, a number when it has none.
#include "base/errno_description.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace heartbeat {
namespace {

TEST(ErrnoText, LowerCasesTheSystemDescription) {
  const std::pair<int, std::string_view> cases[] = {
      {EADDRINUSE, "address already in use"},
      {EMFILE, "too many open files"},
      {EACCES, "permission denied"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ENOSPC, "no space left on device"},
      {EPIPE, "broken pipe"},
      {4242, "errno 4242"},
      {-1, "errno -1"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(errnoText(err), text) << err;
}

}  // namespace
}  // namespace heartbeat
