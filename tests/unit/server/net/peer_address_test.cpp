// Peer address texts: IPv4, IPv6 zero runs, mapped addresses, zones, other families.
#include "server/net/peer_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace heartbeat::net {
namespace {

std::string formatV4(const char* text, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, text, &addr.sin_addr), 1) << text;
  char out[kPeerAddressTextMax];
  return std::string(formatPeerAddress(reinterpret_cast<const sockaddr*>(&addr), out));
}

std::string formatV6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, text, &addr.sin6_addr), 1) << text;
  char out[kPeerAddressTextMax];
  return std::string(formatPeerAddress(reinterpret_cast<const sockaddr*>(&addr), out));
}

TEST(FormatPeerAddress, Ipv4) {
  EXPECT_EQ(formatV4("127.0.0.1", 9000), "127.0.0.1:9000");
  EXPECT_EQ(formatV4("0.0.0.0", 0), "0.0.0.0:0");
  EXPECT_EQ(formatV4("255.255.255.255", 65535), "255.255.255.255:65535");
  // Ports of five digits are written apart from shorter ones: each side of the line.
  EXPECT_EQ(formatV4("10.0.0.1", 9999), "10.0.0.1:9999");
  EXPECT_EQ(formatV4("10.0.0.1", 10000), "10.0.0.1:10000");
  EXPECT_EQ(formatV4("10.0.0.1", 10009), "10.0.0.1:10009");
  EXPECT_EQ(formatV4("10.0.0.1", 40960), "10.0.0.1:40960");
  EXPECT_EQ(formatV6("::1", 9999), "[::1]:9999");
  EXPECT_EQ(formatV6("::1", 50001), "[::1]:50001");
  // Every octet value in every place, against the C library's text of the same address.
  for (unsigned value = 0; value < 256; ++value) {
    const unsigned char octets[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(255 - value),
        static_cast<unsigned char>(value * 7), static_cast<unsigned char>(value / 3)};
    char text[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, octets, text, sizeof text), nullptr);
    const auto port = static_cast<std::uint16_t>(value * 257);
    EXPECT_EQ(formatV4(text, port), std::string(text) + ":" + std::to_string(port));
  }
}

TEST(FormatPeerAddress, Ipv6GroupsAndZeroRuns) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"::1", "[::1]:80"},
      {"::", "[::]:80"},
      {"1::", "[1::]:80"},
      {"2001:db8::1", "[2001:db8::1]:80"},
      {"ABCD:0012:0:0:0:0:0:0", "[abcd:12::]:80"},
      // A single zero group stays "0".
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:80"},
      {"1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:80"},
      // The longest run wins, the first one on a tie.
      {"1:0:0:1:0:0:0:1", "[1:0:0:1::1]:80"},
      {"2001:0:0:1:0:0:1:1", "[2001::1:0:0:1:1]:80"},
      {"0:0:1:0:0:1:0:0", "[::1:0:0:1:0:0]:80"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:80"},
      // Mapped addresses are dotted; the older IPv4-compatible form is not.
      {"::ffff:192.0.2.1", "192.0.2.1:80"},
      {"::1.2.3.4", "[::102:304]:80"},
      {"::fffe:1.2.3.4", "[::fffe:102:304]:80"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(formatV6(address, 80), text) << address;
}

TEST(FormatPeerAddress, ZoneByNameOrIndex) {
  const unsigned loopback = if_nametoindex("lo");
  if (loopback != 0) {
    EXPECT_EQ(formatV6("fe80::1", 80, loopback), "[fe80::1%lo]:80");
  }

  std::uint32_t unused = 4242;
  char name[IF_NAMESIZE];
  while (if_indextoname(unused, name) != nullptr) ++unused;
  EXPECT_EQ(formatV6("fe80::1", 80, unused), "[fe80::1%" + std::to_string(unused) + "]:80");

  // The longest text with a zone by index fits.
  const std::string longest =
      formatV6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u);
  if (if_indextoname(4294967295u, name) == nullptr) {
    EXPECT_EQ(longest, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
  }
}

// The longest text of all has a zone of the longest interface name, which the loopback of a
// private network namespace is given; the child reports the text on standard error, and whether
// it fits.
TEST(FormatPeerAddress, LongestZoneNameFits) {
  const auto reportLongest = [] {
    constexpr char kLongestName[] = "abcdefghijklmno";
    static_assert(sizeof kLongestName == IF_NAMESIZE);
    const auto failed = [](const char* step) {
      std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
      _exit(1);
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) failed("unshare");
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    std::strcpy(request.ifr_newname, kLongestName);
    if (sock < 0 || ioctl(sock, SIOCSIFNAME, &request) != 0) failed("rename lo");
    const std::string text =
        formatV6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, if_nametoindex(kLongestName));
    std::fprintf(stderr, "%s %s\n", text.c_str(),
                 text.size() <= kPeerAddressTextMax ? "fits" : "does not fit");
    _exit(0);
  };
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child process, of one thread
  EXPECT_EXIT(reportLongest(), testing::ExitedWithCode(0),
              "^\\[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%abcdefghijklmno\\]:65535 fits\n$");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(FormatPeerAddress, OtherFamiliesGiveAnEmptyText) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  char out[kPeerAddressTextMax];
  EXPECT_EQ(formatPeerAddress(reinterpret_cast<const sockaddr*>(&local), out), "");
  EXPECT_EQ(formatPeerAddress(nullptr, out), "");
}

}  // namespace
}  // namespace heartbeat::net
