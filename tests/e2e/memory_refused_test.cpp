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

// What the address-space limit leaves above the warmed service's size: room for the small
// allocations its heap already holds pages for, none for a head's mapping of its own (32 KiB).
constexpr rlim_t kMarginBytes = 8'192;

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

struct RefusedCase {
  const char* name;
  std::string before;  // sent, and kept by the service, before the limit is lowered
  std::string after;   // what then needs memory the service cannot have
};

TEST(MemoryRefused, APeerWhoseBytesNeedMemoryRefusedIsEndedAndOthersAreServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators map new ranges for the service's small "
                  "allocations, which an address-space limit just above its size refuses";
#endif
  const RefusedCase cases[] = {
      {"a 20 KiB partial head, kept in a mapping of its own", "", kPartialHead},
      {"a redirect's 300 KB target, made by the standard containers",
       "GET //?" + std::string(300'000, 'a') + " HTTP/1.1\r\nHost: a\r\n", "\r\n"},
  };
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.name);
    Service service({.processors = 1});
    ASSERT_NE(exchange(kRequest).find(" 204 "), std::string::npos);
    service.waitForLines(1);
    const int peer = connectService();
    ASSERT_GE(peer, 0);
    if (!refused.before.empty()) {
      sendAll(peer, refused.before);
      std::this_thread::sleep_for(200ms);
    }
    setAddressSpaceLimit(service.pid(), addressSpaceBytes(service.pid()) + kMarginBytes);

    sendAll(peer, refused.after);
    EXPECT_EQ(readUntilClosed(peer, 2s), "");
    EXPECT_TRUE(peerClosed(peer, 0ms)) << "the peer whose bytes could not be kept stays open";
    ::close(peer);
    ASSERT_FALSE(service.waitExit(0ms).has_value()) << "the service ended: "
                                                    << service.stderrText();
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
}

}  // namespace
}  // namespace heartbeat::e2e
