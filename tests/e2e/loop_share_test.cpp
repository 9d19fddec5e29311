// End to end: a long reply takes one turn of its loop at a time beside the other connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace heartbeat::e2e
