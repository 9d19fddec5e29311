// The host/port split: the forms it accepts, every failure reason, and which failure wins.
#include "server/net/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace heartbeat::net {
namespace {

struct SplitCase {
  std::string_view input;
  std::string_view host;
  std::string_view port;
};

TEST(SplitHostPort, AcceptedFormsGiveHostAndPort) {
  const SplitCase cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"localhost:9000", "localhost", "9000"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"localhost:", "localhost", ""},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"[host]:", "host", ""},
  };
  for (const auto& c : cases) {
    const auto split = splitHostPort(c.input);
    ASSERT_TRUE(split) << c.input << ": " << split.error().text();
    EXPECT_EQ(split->host, c.host) << c.input;
    EXPECT_EQ(split->port, c.port) << c.input;
  }
}

TEST(SplitHostPort, ViewsPointIntoTheInput) {
  const std::string input = "[::1]:80";
  const auto split = splitHostPort(input);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->host.data(), input.data() + 1);
  EXPECT_EQ(split->port.data(), input.data() + 6);
}

TEST(SplitHostPort, FailuresNameTheFirstBrokenRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "missing port in address"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "address [::1]::80: too many colons in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"[[a]:80", "address [[a]:80: unexpected '[' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[ab]:8[0", "address [ab]:8[0: unexpected '[' in address"},
      {"[ab]:8]0", "address [ab]:8]0: unexpected ']' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"]a:80", "address ]a:80: unexpected ']' in address"},
      // Earlier steps win over later ones (each case on one line with its reason).
      // clang-format off
      {"[a]b", "address [a]b: missing port in address"},        // no colon at all, before the brackets
      {"[a:b", "address [a:b: missing ']' in address"},         // before the colon count
      {"[a]]:80", "address [a]]:80: missing port in address"},   // the character after "]" is checked first
      {"a:b[:80", "address a:b[:80: too many colons in address"},  // colons before stray brackets
      {"a]b[:80", "address a]b[:80: unexpected '[' in address"},    // '[' before ']'
      // clang-format on
  };
  for (const auto& [input, text] : cases) {
    const auto split = splitHostPort(input);
    ASSERT_FALSE(split) << input;
    EXPECT_EQ(split.error().text(), text);
    // The same text viewed in a longer one: nothing past its end is read.
    const std::string longer = std::string(input) + ":80]";
    const auto viewed = splitHostPort(std::string_view(longer).substr(0, input.size()));
    ASSERT_FALSE(viewed) << input;
    EXPECT_EQ(viewed.error().text(), text);
  }
}

}  // namespace
}  // namespace heartbeat::net
