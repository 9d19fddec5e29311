// End to end: what a peer's large head or large reply made the service take is given back once
// it is answered, so that a long-running service does not keep the most it ever needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

constexpr int kPeers = 8;
constexpr long kGivenBackKiB = 2048;  // what may stay above the idle figure afterwards

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct LargeCase {
  const char* name;
  // Makes every peer's connection cost the service megabytes, and has it answered.
  std::function<void(const std::vector<int>&)> exchange;
};

void largeHeadsThenOneByteKept(const std::vector<int>& peers) {
  const std::string head = "GET /?" + std::string(600'000, 'a');
  for (const int fd : peers) sendAll(fd, head);
  std::this_thread::sleep_for(200ms);
  for (const int fd : peers) sendAll(fd, " HTTP/1.1\r\nHost: a\r\n\r\nG");
  for (const int fd : peers) ASSERT_NE(readHeads(fd, 1).find(" 204 "), std::string::npos);
}

// A redirect whose reply grows with its target: `quotes` double quotes, each escaped as three
// bytes in the Location field and again in the body.
std::string quotedRedirect(std::size_t quotes, std::string_view fields) {
  return "GET //?" + std::string(quotes, '"') + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) +
         "\r\n";
}

// Every peer asks for the redirect and closes; the replies are not read until the service has had
// to keep what the sockets would not take.
void quotedRedirectsReadLate(const std::vector<int>& peers, std::size_t quotes) {
  const std::string request = quotedRedirect(quotes, "Connection: close\r\n");
  for (const int fd : peers) sendAll(fd, request);
  std::this_thread::sleep_for(200ms);
  for (const int fd : peers) {
    ASSERT_NE(readUntilClosed(fd, 5s).find("301 Moved Permanently"), std::string::npos);
  }
}

void largeRepliesReadLate(const std::vector<int>& peers) {
  quotedRedirectsReadLate(peers, 300'000);
}

void largerRepliesReadLateAfterOneReadAtOnce(const std::vector<int>& peers) {
  // Once the first one's target is freed, an allocator that raised its bound for mappings to that
  // size would make the later ones on its heap, and keep what they took there once freed.
  constexpr std::size_t kQuotes = 600'000;
  sendAll(peers[0], quotedRedirect(kQuotes, "") + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string replies = readHeads(peers[0], 2, 5s);
  ASSERT_TRUE(replies.starts_with("HTTP/1.1 301 ") &&
              maskDates(replies).ends_with(".\n\nHTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"))
      << replies.size() << " bytes of replies";
  quotedRedirectsReadLate(peers, kQuotes);
}

void manySmallRepliesInBursts(const std::vector<int>& peers) {
  // Replies small enough to be kept and sent with the others of their loop's wait: 16 MB of them
  // in all, which nothing may keep once sent.
  constexpr std::size_t kBatch = 20;
  const std::string batch = redirectRequests(kBatch);
  for (int round = 0; round < 625; ++round) {
    for (const int fd : peers) sendAll(fd, batch);
    for (const int fd : peers)
      ASSERT_EQ(readBytes(fd, kBatch * kRedirectReply.size(), 3s).size(),
                kBatch * kRedirectReply.size());
  }
}

TEST(Memory, LargeHeadsAndRepliesAreGivenBackOnceAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
  const LargeCase cases[] = {
      {"a 600 KB head each, then one byte of the next request kept", largeHeadsThenOneByteKept},
      {"a 1.8 MB reply each, read only after a pause", largeRepliesReadLate},
      {"a 3.6 MB reply read at once, then one each read late",
       largerRepliesReadLateAfterOneReadAtOnce},
      {"100,000 small replies, each read's kept to go out with others", manySmallRepliesInBursts},
  };
  for (const LargeCase& large : cases) {
    Service service({.processors = 2});
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(connectService());
      ASSERT_GE(peers.back(), 0);
      sendAll(peers.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(readHeads(peers.back(), 1).find(" 204 "), std::string::npos);
    }
    const long idle = rssKiB(service.pid());
    large.exchange(peers);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(rssKiB(service.pid()), idle + kGivenBackKiB) << large.name << ", idle " << idle;
    for (const int fd : peers) ::close(fd);
  }
}

}  // namespace
}  // namespace heartbeat::e2e
