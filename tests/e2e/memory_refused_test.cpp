// End to end: a peer whose bytes need memory the system will not give loses its connection, and
// the service goes on serving every other peer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// What the address-space limit leaves above the warmed service's size: room for small
// allocations, none for a head's mapping of its own (32 KiB). Any margin from 0 to 28 KiB passes
// in the release and address-sanitizer builds; from 36 KiB the mapping fits.
constexpr rlim_t kMarginBytes = 16'384;

rlim_t addressSpaceBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1'024;
  }
  return 0;
}

void setAddressSpaceLimit(pid_t pid, rlim_t soft) {
  rlimit now{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &now), 0);
  now.rlim_cur = soft;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &now, nullptr), 0);
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string kPartialHead = "GET /?" + std::string(20'480, 'a');

// Lowers the limit once the service keeps `before` from a peer, has that peer send `after`, which
// needs memory past the limit, and checks that only that peer's connection is ended: unanswered,
// unlogged, and every other client served, before and after the limit is raised again.
void refusedThenServed(const std::string& before, const std::string& after) {
  Service service({.processors = 1});
  ASSERT_NE(exchange(kRequest).find(" 204 "), std::string::npos);
  service.waitForLines(1);
  const int peer = connectService();
  ASSERT_GE(peer, 0);
  if (!before.empty()) {
    sendAll(peer, before);
    std::this_thread::sleep_for(200ms);
  }
  setAddressSpaceLimit(service.pid(), addressSpaceBytes(service.pid()) + kMarginBytes);

  sendAll(peer, after);
  EXPECT_EQ(readUntilClosed(peer, 2s), "");
  EXPECT_TRUE(peerClosed(peer, 0ms)) << "the peer whose bytes could not be kept stays open";
  ::close(peer);
  ASSERT_FALSE(service.waitExit(0ms).has_value()) << "the service ended: " << service.stderrText();
  EXPECT_NE(exchange(kRequest).find(" 204 "), std::string::npos);
  EXPECT_EQ(service.waitForLines(2).find("?a"), std::string::npos);  // nothing logged for it

  setAddressSpaceLimit(service.pid(), RLIM_INFINITY);
  const int kept = connectService();
  ASSERT_GE(kept, 0);
  sendAll(kept, kPartialHead);
  EXPECT_FALSE(peerClosed(kept, 300ms)) << "a 20 KiB head is no longer kept";
  sendAll(kept, " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readUntilClosed(kept).find(" 204 "), std::string::npos);
  ::close(kept);
  const int oversized = connectService();
  ASSERT_GE(oversized, 0);
  sendAll(oversized, "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1'052'672, 'a'));
  EXPECT_NE(readHeads(oversized, 1).find(" 431 "), std::string::npos);
  ::close(oversized);
  EXPECT_FALSE(service.waitExit(0ms).has_value());
}

TEST(MemoryRefused, APeerWhoseHeadCannotBeMappedIsEndedAndOthersAreServed) {
  refusedThenServed("", kPartialHead);
}

TEST(MemoryRefused, APeerWhoseKeptHeadCannotGrowIsEndedAndOthersAreServed) {
  // Kept in a mapping of 32 KiB before the limit; 20 KiB more would need it to grow.
  refusedThenServed(kPartialHead, std::string(20'480, 'a'));
}

TEST(MemoryRefused, APeerWhoseRedirectCannotBeMadeIsEndedAndOthersAreServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process when they cannot map memory, "
                  "where the standard allocator reports it by throwing";
#endif
  // The 300 KB head is kept before the limit, with room to take its end; the redirect's target,
  // made from it by the standard containers, then needs a block of its own.
  refusedThenServed("GET //?" + std::string(300'000, 'a') + " HTTP/1.1\r\nHost: a\r\n", "\r\n");
}

}  // namespace
}  // namespace heartbeat::e2e
