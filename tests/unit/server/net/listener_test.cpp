// The listener on loopback: socket flags and options, the bound address text, the listen errors.
#include "server/net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/net/peer_address.hpp"
#include "tests/unit/server/net/open_descriptors.hpp"
#include "tests/unit/server/net/private_resolver.hpp"

namespace heartbeat::net {
namespace {

// Closes the listener's socket at the end of a test.
struct OpenListener {
  Listener listener;
  ~OpenListener() {
    if (listener.fd >= 0) close(listener.fd);
  }
};

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

std::string boundText(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  char out[kPeerAddressTextMax];
  return std::string(formatPeerAddress(reinterpret_cast<const sockaddr*>(&bound), out));
}

void expectListeningSocket(int fd) {
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(ListenTcp, Ipv4LoopbackOnAnyPort) {
  auto result = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(result) << result.error().text();
  const OpenListener open{std::move(*result)};
  expectListeningSocket(open.listener.fd);
  EXPECT_EQ(open.listener.address, boundText(open.listener.fd));
  EXPECT_TRUE(open.listener.address.starts_with("127.0.0.1:"));
  EXPECT_NE(open.listener.address, "127.0.0.1:0");
}

TEST(ListenTcp, Ipv6Loopback) {
  auto result = listenTcp("[::1]:0");
  if (!result && result.error().sysErrno() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(result) << result.error().text();
  const OpenListener open{std::move(*result)};
  expectListeningSocket(open.listener.fd);
  EXPECT_EQ(open.listener.address, boundText(open.listener.fd));
  EXPECT_TRUE(open.listener.address.starts_with("[::1]:"));
}

TEST(ListenTcp, Ipv6SocketTakesAMappedAddress) {
  // An IPv6 socket binds an IPv4-mapped address only when it is not limited to IPv6, which some
  // systems make the default for new sockets.
  auto result = listenTcp("[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(result) << result.error().text();
  const OpenListener open{std::move(*result)};
  expectListeningSocket(open.listener.fd);
  EXPECT_TRUE(open.listener.address.starts_with("127.0.0.1:")) << open.listener.address;
}

TEST(ListenTcp, SecondBindOfAPortIsRefused) {
  auto first = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  const OpenListener open{std::move(*first)};

  const int before = openDescriptorCount();
  const auto second = listenTcp(open.listener.address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "listen tcp " + open.listener.address + ": bind: address already in use");
  EXPECT_EQ(second.error().sysErrno(), EADDRINUSE);
  ASSERT_NE(second.error().cause(), nullptr);
  EXPECT_EQ(second.error().cause()->text(), "bind: address already in use");
  EXPECT_EQ(openDescriptorCount(), before) << "the refused socket was not closed";
}

TEST(ListenTcp, ErrorsBeforeAndAfterResolving) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "listen tcp: missing port in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: address 127.0.0.1:no-such-service: unknown port"},
      // Not an address of this machine: the chosen address stands in the text, never a host name.
      {"192.0.2.1:9", "listen tcp 192.0.2.1:9: bind: cannot assign requested address"},
  };
  const int before = openDescriptorCount();
  for (const auto& [address, text] : cases) {
    const auto result = listenTcp(address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().text(), text);
  }
  EXPECT_EQ(openDescriptorCount(), before) << "a failed listener left a socket open";
}

TEST(ListenTcp, UnknownHostFailsTheLookup) {
  // Resolved where no query can leave the machine: the hosts file does not name it, and the name
  // server it is then sent to cannot be reached.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child process, of one thread
  const std::pair<std::string_view, std::string> cases[] = {
      {"files", "listen tcp: lookup nosuch.invalid: no such host"},
      {"files dns", "listen tcp: lookup nosuch.invalid: temporary failure in name resolution"},
  };
  const auto lookUp = [] {
    const auto result = listenTcp("nosuch.invalid:0");
    return result ? "listening on " + result->address : result.error().text();
  };
  for (const auto& [sources, error] : cases) {
    EXPECT_EXIT(reportLookupInPrivateNamespaces(sources, lookUp), testing::ExitedWithCode(0),
                testing::Eq(error))
        << sources;
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace heartbeat::net
