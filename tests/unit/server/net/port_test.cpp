// Reading a listen port: signs, range, long digit strings and service names.
#include "server/net/port.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace heartbeat::net {
namespace {

TEST(ParsePort, DecimalPortsWithOptionalSign) {
  // Leading zeros add nothing to the value, so a string longer than any port still reads as 65535.
  // An empty port and "-0" both give 0.
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"9000", 9000}, {"+9000", 9000}, {"009000", 9000}, {"0", 0},
      {"-0", 0},      {"", 0},         {"65535", 65535}, {"0000000000000000065535", 65535},
  };
  for (const auto& [port, value] : cases) {
    const auto parsed = parsePort("h:p", port);
    ASSERT_TRUE(parsed) << port << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, value) << port;
  }
}

TEST(ParsePort, FailuresCarryTheAddress) {
  // Digits that form a number outside 0 to 65535 give "invalid port", while text that is not a
  // signed number gives "unknown port". A lone "+" is thus an error, though an empty port is 0.
  // The explicit length 6 keeps the NUL and the "x" in the view; read as a C string it would be
  // the service name "http".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"65536", "address localhost:x: invalid port"},
      {"-1", "address localhost:x: invalid port"},
      {"99999999999999999999999", "address localhost:x: invalid port"},
      {"655350", "address localhost:x: invalid port"},
      {"4294967376", "address localhost:x: invalid port"},  // 80 once cut to 32 bits
      {"+", "address localhost:x: unknown port"},
      {"9000x", "address localhost:x: unknown port"},
      {"+-80", "address localhost:x: unknown port"},
      {"no-such-service", "address localhost:x: unknown port"},
      {std::string_view("http\0x", 6), "address localhost:x: unknown port"},
  };
  for (const auto& [port, text] : cases) {
    // The error text quotes the first argument, not the port string under test.
    const auto parsed = parsePort("localhost:x", port);
    ASSERT_FALSE(parsed) << port;
    EXPECT_EQ(parsed.error().text(), text);
  }
}

TEST(ParsePort, ServiceNamesAreLookedUp) {
  if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no services database";
  const auto parsed = parsePort("localhost:http", "http");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, 80);
}

}  // namespace
}  // namespace heartbeat::net
