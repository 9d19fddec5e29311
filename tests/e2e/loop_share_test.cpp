// End to end: a long reply takes one turn of its loop at a time beside the other connections, and
// so does a storm of new connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http/session.hpp"
#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// True once the process's one thread waits in write(2) on its standard error, within `timeout`.
bool waitsWritingStderr(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    if (syscall >> number >> fd && number == "1" && fd == "0x2") return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// One loop; a peer with a wide window asks for a redirect several pieces long while a keep-alive
// client asks for a 204, both in the same wait. The client's log line cannot be written (the log
// pipe is full), so the loop stops there: what the peer has received by then is what the loop
// gave it before it came to the client.
TEST(LoopShare, LongReplyGetsOnePieceATurnBeforeTheLoopServesTheOthers) {
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  Service service({.stderrTo = StderrTo::Pipe, .processors = 1, .pipeCapacity = page});
  const int client = connectService();
  ASSERT_GE(client, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  sendAll(client, get);
  ASSERT_FALSE(readHeads(client, 1).empty());
  const std::size_t lineSize = service.waitForLines(1).size();  // read, so the pipe is empty
  ASSERT_GT(lineSize, 0u);
  // The window takes several pieces; the head fits one read of a wait that reports two events.
  const std::size_t descriptors = openDescriptors(service.pid());
  const int peer = connectService(1 << 20);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(descriptorsOnceAt(service.pid(), descriptors + 1), descriptors + 1) << "not accepted";
  // Lines up to the last that fits the page; the client was served last, so it comes last.
  for (std::size_t lines = 0; (lines + 1) * lineSize <= static_cast<std::size_t>(page); ++lines) {
    sendAll(client, get);
    ASSERT_FALSE(readHeads(client, 1).empty()) << "line " << lines + 1 << " did not fit";
  }
  service.stop();
  sendAll(peer, "GET //" + std::string(48 * 1024, '\'') + " HTTP/1.1\r\nHost: a\r\n\r\n");
  sendAll(client, get);
  service.signal(SIGCONT);
  ASSERT_TRUE(waitsWritingStderr(service.pid(), 5s));
  int received = 0;
  ASSERT_EQ(::ioctl(peer, FIONREAD, &received), 0);
  EXPECT_GT(received, 0);
  // A piece is about kReplyPiece; the reply is over 250 KiB, its first part the head.
  EXPECT_LE(received, static_cast<int>(http::Session::kReplyPiece + 256))
      << "the peer got more than one piece before the loop turned to the client";
  service.stderrText();  // the loop goes on
  ::close(peer);
  ::close(client);
}

// One loop; peers that each pipeline requests have one read of them in every wait while a storm
// of new connections queues. The log lines show the order of service: between two reads of the
// peers', the loop takes no more of the storm than its most for a wake-up (64).
TEST(LoopShare, StormOfNewConnectionsIsTakenAFewDozenAWakeUpBesideThePeersItServes) {
  // Few enough that a wait's own share of accepts, half its events, stays below the most.
  constexpr int kPeers = 60;
  // More than the waits take before the loop looks at the queue (16 waits at most, 30 each).
  constexpr int kStorm = 1'000;
  // Each peer's: a read takes about 74 of them (a wait's 128 KiB shared by 61 events), and the
  // storm is taken in fewer than 30 waits.
  constexpr int kPipelined = 2'800;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;  // the storm and the peers take more than the usual soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  Service service({.processors = 1});
  const std::size_t idle = openDescriptors(service.pid());
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    // From 127.0.0.2, whose log lines tell it from the storm's, with buffers that take all its
    // requests and their replies while neither side reads (as much as the system allows).
    peers.push_back(connectServiceFrom("127.0.0.2", 1 << 20));
    ASSERT_GE(peers.back(), 0);
  }
  const std::size_t held = idle + kPeers;
  ASSERT_EQ(descriptorsOnceAt(service.pid(), held), held) << "the peers were not all accepted";
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += get;
  service.stop();
  std::vector<int> storm;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back(connectService());
    ASSERT_GE(storm.back(), 0);
    sendAll(storm.back(), get);
  }
  for (const int fd : peers) sendAll(fd, pipelined);
  service.signal(SIGCONT);
  const std::string text = service.waitForLines(kStorm + kPeers * kPipelined, 20s);
  int stormLines = 0;
  int run = 0;
  int longest = 0;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const bool fromStorm = text.compare(end - 10, 10, "127.0.0.1\"") == 0;
    stormLines += fromStorm ? 1 : 0;
    run = fromStorm ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_EQ(stormLines, kStorm);
  EXPECT_LE(longest, 64) << "new connections served in a row";
  for (const int fd : storm) ::close(fd);
  for (const int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace heartbeat::e2e
