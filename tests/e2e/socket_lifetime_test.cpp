// End to end: an accepted socket from accept to close: its options, its orderly end, its end
// while another process holds it for a moment, and a peer that ends and resets it mid-reply.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// A child process that lists the service's descriptors over and over, as `ls -l /proc/PID/fd`
// or a metrics agent counting descriptors would: reading each entry's link or fdinfo makes the
// kernel hold the open file for a moment. It makes system calls only, so that it may be forked
// from a test with threads.
class DescriptorLister {
 public:
  explicit DescriptorLister(pid_t service) {
    char fdDir[64];
    char infoDir[64];
    std::snprintf(fdDir, sizeof fdDir, "/proc/%d/fd", static_cast<int>(service));
    std::snprintf(infoDir, sizeof infoDir, "/proc/%d/fdinfo", static_cast<int>(service));
    pid_ = ::fork();
    if (pid_ == 0) listForever(fdDir, infoDir);
  }
  ~DescriptorLister() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  DescriptorLister(const DescriptorLister&) = delete;
  DescriptorLister& operator=(const DescriptorLister&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  [[noreturn]] static void listForever(const char* fdDir, const char* infoDir) {
    for (;;) {
      const int dir = ::open(fdDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int info = ::open(infoDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || info < 0) ::_exit(0);  // the service has ended
      char entries[16384];
      for (long n; (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
          char text[512];
          (void)!::readlinkat(dir, entry->d_name, text, sizeof text);
          const int one = ::openat(info, entry->d_name, O_RDONLY | O_CLOEXEC);
          if (one >= 0) {
            (void)!::read(one, text, sizeof text);
            ::close(one);
          }
          at += entry->d_reclen;
        }
      }
      ::close(dir);
      ::close(info);
    }
  }

  pid_t pid_ = -1;
};

// The sanitizer's report in the service's standard error, without the log lines that other loops
// wrote in between; empty when there is none.
std::string sanitizerReport(Service& service) {
  const std::string text = service.stderrText();
  const std::size_t found = text.find("==ERROR: ");
  if (found == std::string::npos) return "";
  std::string report;
  std::size_t at = text.rfind('\n', found) + 1;
  for (int lines = 0; at < text.size() && lines < 60;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, 6, "time=\"") != 0) {
      report.append(text, at, end - at).append("\n");
      ++lines;
    }
    at = end + 1;
  }
  return report;
}

// Ends the client's side with a reset: no lingering, whatever it still holds.
void resetConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// One peer of the flood: a request, its reply (so that the service watches the connection for
// the next one), then a reset. False once the service no longer answers.
bool requestThenReset() {
  const int fd = connectService();
  if (fd < 0) return false;
  static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const bool answered = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0 &&
                        readHeads(fd, 1, 2s).find(" 204 ") != std::string::npos;
  resetConnection(fd);
  return answered;
}

TEST(SocketLifetime, ResetFloodWhileAnotherProcessListsTheDescriptorsLeavesTheServiceServing) {
  Service service({.processors = 2});
  const DescriptorLister lister(service.pid());
  ASSERT_TRUE(lister.started());
  constexpr int kPeers = 2;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::atomic<long> resets{0};
  std::atomic<bool> unanswered{false};
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline && !unanswered) {
        if (!requestThenReset()) unanswered = true;
        ++resets;
      }
    });
  }
  for (std::thread& peer : peers) peer.join();
  const std::string report = sanitizerReport(service);
  EXPECT_FALSE(unanswered) << "after " << resets << " resets\n" << report;
  EXPECT_FALSE(service.waitExit(0ms).has_value()) << report;
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// What `ss` prints with `arguments`.
std::string socketStatistics(const std::string& arguments) {
  const std::string command = "ss " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

TEST(SocketLifetime, AcceptedConnectionsSendAtOnceAndProbeTheirPeerAfter15IdleSeconds) {
  Service service;
  const int client = connectService();
  ASSERT_GE(client, 0);
  sendAll(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(readHeads(client, 1).find(" 204 "), std::string::npos);

  // From outside: the kernel's keep-alive timer on the service's end, set to 15 s rather than the
  // system's two hours. Until the reply is acknowledged, the timer shown is the retransmission's.
  const std::regex keepAlive(R"(timer:\(keepalive,([0-9]|1[0-5])sec,0\))");
  std::string shown;
  for (int tries = 0; tries < 100 && !std::regex_search(shown, keepAlive); ++tries) {
    if (tries > 0) std::this_thread::sleep_for(20ms);
    // The service's end of the connection from the client's port, timers included.
    shown = socketStatistics("-tonH state established '( sport = :9000 and dport = :" +
                             std::to_string(localPort(client)) + " )'");
  }
  EXPECT_TRUE(std::regex_search(shown, keepAlive)) << shown;

  // Nagle's delay and the probes' interval show nowhere outside: read off the service's own socket.
  const int served = serviceEndOf(service.pid(), client);
  ASSERT_GE(served, 0) << std::strerror(errno);
  EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(served, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  ::close(served);
  ::close(client);
}

// Reads until the peer ends the connection or `timeout` passes; `end` tells how it ended.
std::string readToEnd(int fd, std::string& end, std::chrono::milliseconds timeout = 3s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  end = "no end within the time";
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    end = n == 0 ? "orderly end" : std::strerror(errno);
    break;
  }
  return got;
}

TEST(SocketLifetime, PeerStillSendingBehindAClosingRequestGetsTheWholeReplyThenAnOrderlyEnd) {
  struct ClosingCase {
    const char* name;
    std::string request;
    std::string reply;
    bool endsSending = false;  // the peer shuts its sending side down after the bytes behind
  };
  const std::vector<ClosingCase> cases = {
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"1.0, then the peer's end", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n", true},
  };
  // More than one read takes, so that bytes are still waiting on the socket after the request.
  const std::string behind(100'000, 'x');
  Service service;
  for (const ClosingCase& c : cases) {
    // Stopped, the service accepts and reads nothing until every byte has reached its socket.
    service.stop();
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request + behind);
    if (c.endsSending) ::shutdown(fd, SHUT_WR);
    int unacknowledged = 1;
    for (int tries = 0; tries < 200 && unacknowledged > 0; ++tries) {
      std::this_thread::sleep_for(5ms);
      ::ioctl(fd, SIOCOUTQ, &unacknowledged);
    }
    service.signal(SIGCONT);
    EXPECT_EQ(unacknowledged, 0) << c.name << ": the service's socket took everything";
    std::string end;
    EXPECT_EQ(maskDates(readToEnd(fd, end)), c.reply) << c.name;
    EXPECT_EQ(end, "orderly end") << c.name << ": not a reset";
    ::close(fd);
  }
}

// A connection whose peer shuts its sending side down and then resets it: the service's next
// write to it fails with a broken pipe (the reset came after the peer's end), which must end that
// connection alone, leave nothing of its reply behind for the next peer and free its descriptor.
TEST(SocketLifetime, PeerThatEndsItsSendingAndThenResetsIsDroppedAndTheNextPeerGetsItsOwnReply) {
  Service service({.processors = 1});  // one loop, one output buffer: the next peer's is the same
  const std::string ok10 = "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n";
  ASSERT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), ok10);
  const std::size_t idle = openDescriptors(service.pid());

  // It resets the connection while the service is stopped, before the service has read from it
  // or watched its socket: the first read fails, or its reply cannot be sent.
  for (const std::string request : {"", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    const char* what = request.empty() ? "reset before any read" : "reset behind a request";
    service.stop();
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, request);
    resetConnection(fd);
    service.signal(SIGCONT);
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), ok10) << what;
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << what;
  }

  // Its request arrives with the end and the reset while the service is stopped, so that the
  // reply is written to a socket already reset.
  {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(readHeads(fd, 1).find(" 204 "), std::string::npos);
    service.stop();
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    resetConnection(fd);
    service.signal(SIGCONT);
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), ok10)
        << "reply written after the reset";
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << "reply written after the reset";
  }

  // Its reply, larger than the most a sending socket buffers, waits in the service behind a
  // small window when the end and the reset come.
  {
    const int fd = connectService(4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET //" + std::string(1'000'000, '\xff') + " HTTP/1.1\r\nHost: a\r\n\r\n");
    waitUntilWindowStaysFull(fd);
    ::shutdown(fd, SHUT_WR);
    resetConnection(fd);
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), ok10) << "reply waiting at the reset";
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << "reply waiting at the reset";
  }

  // Replies to pipelined requests, more than its socket takes (a small segment size keeps the
  // socket's buffer small), wait in the service when the end and the reset come.
  {
    const int fd = connectService(4096, 536);
    ASSERT_GE(fd, 0);
    sendAll(fd, redirectRequests(1'500));
    waitUntilWindowStaysFull(fd);
    ::shutdown(fd, SHUT_WR);
    resetConnection(fd);
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), ok10)
        << "replies waiting at the reset";
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << "replies waiting at the reset";
  }
  EXPECT_FALSE(service.waitExit(0ms).has_value()) << "the service has ended";
  // Each of them was dropped without a line: what the service logged is the lines of its queries.
  std::istringstream logged(service.stderrText());
  for (std::string line; std::getline(logged, line);) {
    EXPECT_TRUE(line.ends_with(" level=info msg=\"Received a heartbeat query from 127.0.0.1\""))
        << line;
  }
}

TEST(SocketLifetime, ListenerQueuesAsManyConnectionsAsTheSystemAllows) {
  // The backlog is the system's own bound, so a burst of connections waits in the queue instead
  // of being refused or retried.
  std::ifstream file("/proc/sys/net/core/somaxconn");
  unsigned long somaxconn = 0;
  ASSERT_TRUE(file >> somaxconn);
  ASSERT_TRUE(somaxconn > 0 && somaxconn < 16'777'215) << "the system's bound is not used as is";
  Service service;
  // A listening socket's Send-Q is its backlog: "LISTEN 0 4096 127.0.0.1:9000 0.0.0.0:*".
  std::istringstream shown(socketStatistics("-ltnH 'sport = :9000'"));
  std::string state;
  unsigned long queued = 0;
  unsigned long backlog = 0;
  ASSERT_TRUE(shown >> state >> queued >> backlog) << shown.str();
  EXPECT_EQ(state, "LISTEN");
  EXPECT_EQ(backlog, somaxconn) << shown.str();
}

}  // namespace
}  // namespace heartbeat::e2e
