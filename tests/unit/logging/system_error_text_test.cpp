// System error descriptions: lower-case first letter, and a number without a description.
#include "logging/system_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace heartbeat {
namespace {

TEST(SystemErrorTextTest, Texts) {
  EXPECT_EQ(systemErrorText(ENOSPC), "no space left on device");
  EXPECT_EQ(systemErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(systemErrorText(EPIPE), "broken pipe");
  EXPECT_EQ(systemErrorText(4000), "errno 4000");
}

}  // namespace
}  // namespace heartbeat
