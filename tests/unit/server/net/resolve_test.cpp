// Resolving a listen address: literals as they stand, which resolver answer is bound.
#include "server/net/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "server/net/peer_address.hpp"
#include "tests/unit/server/net/private_resolver.hpp"

namespace heartbeat::net {
namespace {

// Copies the text into a string, since the buffer ends with this call.
std::string textOf(const sockaddr* addr) {
  char out[kPeerAddressTextMax];
  return std::string(formatPeerAddress(addr, out));
}

// A resolver answer built by hand: one entry per literal, in order.
class FakeAnswer {
 public:
  // Both vectors get their full size before any pointer is taken, so the links between their
  // elements stay valid. A copy of the object would still point into the original's storage.
  explicit FakeAnswer(std::vector<const char*> literals)
      : addrs_(literals.size()), entries_(literals.size()) {
    for (std::size_t i = 0; i < literals.size(); ++i) {
      auto& entry = entries_[i];
      auto* storage = &addrs_[i];
      if (inet_pton(AF_INET, literals[i], &reinterpret_cast<sockaddr_in*>(storage)->sin_addr) ==
          1) {
        storage->ss_family = AF_INET;
        entry.ai_addrlen = sizeof(sockaddr_in);
      } else {
        EXPECT_EQ(
            inet_pton(AF_INET6, literals[i], &reinterpret_cast<sockaddr_in6*>(storage)->sin6_addr),
            1);
        storage->ss_family = AF_INET6;
        entry.ai_addrlen = sizeof(sockaddr_in6);
      }
      entry.ai_family = storage->ss_family;
      entry.ai_addr = reinterpret_cast<sockaddr*>(storage);
      entry.ai_next = i + 1 < literals.size() ? &entries_[i + 1] : nullptr;
    }
  }
  const addrinfo* head() const { return entries_.empty() ? nullptr : &entries_[0]; }

 private:
  std::vector<sockaddr_storage> addrs_;
  std::vector<addrinfo> entries_;
};

TEST(ChooseAddress, FirstIpv4ElseFirst) {
  const std::pair<std::vector<const char*>, std::string_view> cases[] = {
      {{"::1", "127.0.0.1"}, "127.0.0.1:0"},
      {{"::1", "::ffff:10.0.0.1", "127.0.0.1"}, "10.0.0.1:0"},
      {{"127.0.0.2", "127.0.0.1"}, "127.0.0.2:0"},
      {{"::2", "::1"}, "[::2]:0"},
  };
  for (const auto& [answer, chosen] : cases) {
    const FakeAnswer fake(answer);
    EXPECT_EQ(textOf(chooseAddress(fake.head())->ai_addr), chosen);
  }
  EXPECT_EQ(chooseAddress(nullptr), nullptr);
}

TEST(ResolveTcpAddress, LiteralsKeepTheirFamilyAndTakeThePort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:+80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},
      {"0.0.0.0:", "0.0.0.0:0"},
  };
  for (const auto& [address, text] : cases) {
    const auto resolved = resolveTcpAddress(address);
    ASSERT_TRUE(resolved) << address << ": " << resolved.error().text();
    EXPECT_EQ(textOf(resolved->get()), text);
  }
  // The text above shows a mapped address as plain IPv4, so only the family tells that the socket
  // address is still IPv6.
  EXPECT_EQ(resolveTcpAddress("[::ffff:127.0.0.1]:80")->family(), AF_INET6);
}

TEST(ResolveTcpAddress, HostsWithANulByteAreNoHost) {
  // Read as C strings these would be cut short at the NUL and taken for "localhost" or a literal
  // address.
  const std::string_view addresses[] = {{"localhost\0x:80", 14}, {"127.0.0.1\0x:80", 14}};
  // The lengths are given because a view built from the bare literal would end at the NUL: 9 bytes
  // of host, the NUL, "x" and ":80" make 14.
  for (const std::string_view address : addresses) {
    const auto resolved = resolveTcpAddress(address);
    ASSERT_FALSE(resolved);
    // Keeps the NUL, so the error must quote all 11 bytes of the host.
    const std::string host(address.substr(0, address.rfind(':')));
    EXPECT_EQ(resolved.error().text(), "lookup " + host + ": no such host");
  }
}

TEST(ResolveTcpAddress, NamesGoToTheSystemResolver) {
  // Asked where no query can leave the machine, of a hosts file that names 127.0.0.1 first.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child process, of one thread
  // Runs in the child process; a failed lookup returns its error text, which then fails the match
  // on standard error.
  const auto lookUp = [] {
    const auto resolved = resolveTcpAddress("localhost:9000");
    if (!resolved) return resolved.error().text();
    // The length tells the families apart: 16 bytes is an IPv4 socket address, and an IPv6 one is
    // longer.
    return textOf(resolved->get()) + " in " + std::to_string(resolved->length) + " bytes";
  };
  // With "files" as the only source, the answer comes from the private hosts file, and the whole
  // of standard error must equal the text. A namespace step that fails exits with 1, so it fails
  // the test too.
  EXPECT_EXIT(reportLookupInPrivateNamespaces("files", lookUp), testing::ExitedWithCode(0),
              testing::Eq("127.0.0.1:9000 in 16 bytes"));
  // The flag is global to the test program, so the earlier style is put back for later tests.
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace heartbeat::net
