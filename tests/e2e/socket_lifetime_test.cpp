// End to end: an accepted socket from accept to close: its options, its orderly end, and its end
// while another process holds it for a moment.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// One peer of the flood: a request, its reply (so that the service watches the connection for
// the next one), then a reset. False once the service no longer answers.
bool requestThenReset() {
  const int fd = connectService();
  if (fd < 0) return false;
  static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const bool answered = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0 &&
                        readHeads(fd, 1, 2s).find(" 204 ") != std::string::npos;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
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

}  // namespace
}  // namespace heartbeat::e2e
