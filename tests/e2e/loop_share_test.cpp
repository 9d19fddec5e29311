// End to end: a long reply takes one turn of its loop at a time beside the other connections, and
// so does a storm of new connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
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

// A connection to the service from 127.0.0.2, whose log lines tell it from the others'.
int connectFromSecondAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000002);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9000);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// One loop; a peer keeps it busy with pipelined requests, one read of them each wait, while a
// storm of new connections queues. The log lines show the order of service: between two reads of
// the peer's, the loop takes no more of the storm than its most for a wake-up (64).
TEST(LoopShare, StormOfNewConnectionsIsTakenAFewDozenAWakeUpBesideAPeerItServes) {
  Service service({.processors = 1});
  const int peer = connectFromSecondAddress();
  ASSERT_GE(peer, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  sendAll(peer, get);
  const std::size_t replySize = readHeads(peer, 1).size();
  ASSERT_GT(replySize, 0u);
  ASSERT_NE(service.waitForLines(1).find("from 127.0.0.2"), std::string::npos);
  constexpr int kStorm = 400;
  constexpr int kPipelined = 100'000;  // more than the loop reads in all the waits the storm takes
  service.stop();
  std::vector<int> storm;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back(connectService());
    ASSERT_GE(storm.back(), 0);
    sendAll(storm.back(), get);
  }
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += get;
  std::thread sender([&] { sendAll(peer, pipelined); });
  std::size_t received = 0;
  std::thread drainer([&] { received = readBytes(peer, replySize * kPipelined, 20s).size(); });
  service.signal(SIGCONT);
  sender.join();
  drainer.join();
  EXPECT_EQ(received, replySize * kPipelined);
  const std::string text = service.waitForLines(1 + kStorm + kPipelined, 10s);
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
  ::close(peer);
}

}  // namespace
}  // namespace heartbeat::e2e
