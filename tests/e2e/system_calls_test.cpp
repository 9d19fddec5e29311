// End to end: what serving asks of the kernel, call by call, seen by strace attached to the
// running service: a request on a kept connection is one wait, one read, one log write and one
// send; pipelined requests share their read and their send; a closing connection adds its accept,
// the look at what it left unsent and its close, and nothing else but the waits timing decides.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// Calls by name: those that succeeded, and those that failed (returned -1).
struct CallCounts {
  std::map<std::string, int> succeeded;
  std::map<std::string, int> failed;
};

std::string describe(const CallCounts& counts) {
  std::string text = "succeeded:";
  for (const auto& [name, count] : counts.succeeded)
    text += " " + name + "=" + std::to_string(count);
  text += "; failed:";
  for (const auto& [name, count] : counts.failed) text += " " + name + "=" + std::to_string(count);
  return text;
}

// The tracer of one of a process's threads, as its status gives it.
pid_t tracerOf(pid_t pid, const std::string& thread) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + thread + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10));
  }
  return -1;
}

bool everyThreadTracedBy(pid_t pid, pid_t tracer) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return false;
  bool all = true;
  int threads = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ++threads;
    all = all && tracerOf(pid, entry->d_name) == tracer;
  }
  closedir(tasks);
  return all && threads > 0;
}

constexpr char kStartMark[] = "GET /trace-start HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr char kEndMark[] = "GET /trace-end HTTP/1.1\r\nHost: a\r\n\r\n";

// strace attached to every thread of a running service. What it counts lies between two marks,
// requests sent on a kept connection of their own: from the read of the first mark up to the
// read of the second, so that the start mark's own request, and the wait before the end mark's,
// are counted with the rest.
class SystemCallTrace {
 public:
  SystemCallTrace(pid_t pid, int markConnection)
      : path_(::testing::TempDir() + "system-calls-" + std::to_string(pid) + ".trace"),
        marks_(markConnection) {
    // The first line a service writes looks at its standard error and reads the time zone once:
    // that is done before the trace.
    sendAll(marks_, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    readHeads(marks_, 1);
    tracer_ = fork();
    if (tracer_ == 0) {
      const std::string target = std::to_string(pid);
      execlp("strace", "strace", "-f", "-qq", "-o", path_.c_str(), "-p", target.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !everyThreadTracedBy(pid, tracer_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    attached_ = everyThreadTracedBy(pid, tracer_);
    sendAll(marks_, kStartMark);
    attached_ = attached_ && !readHeads(marks_, 1).empty();
  }
  ~SystemCallTrace() {
    if (tracer_ > 0) detach();
  }

  bool attached() const { return attached_; }

  // Sends the end mark, detaches once the trace shows its read, and counts every call between
  // the marks. Calls the allocator makes for itself (and the sanitizers for theirs) are left out.
  CallCounts finish() {
    sendAll(marks_, kEndMark);
    readHeads(marks_, 1);
    for (int i = 0; i < 500 && traceText().find("/trace-end") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    detach();
    CallCounts counts;
    std::unordered_map<std::string, std::string> unfinished;  // by thread: its call's name
    std::istringstream trace(traceText());
    bool counting = false;
    for (std::string line; std::getline(trace, line);) {
      if (line.find("/trace-start") != std::string::npos) counting = true;
      if (line.find("/trace-end") != std::string::npos) break;
      // The thread's id, padded to a width, then its call.
      const std::size_t space = line.find(' ');
      const std::size_t call = line.find_first_not_of(' ', space);
      if (call == std::string::npos) continue;
      const std::string thread = line.substr(0, space);
      const std::string rest = line.substr(call);
      std::string name;
      if (rest.starts_with("<... ")) {
        name = rest.substr(5, rest.find(' ', 5) - 5);
        if (unfinished.erase(thread) == 0) continue;
      } else {
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;  // a signal or an exit
        name = rest.substr(0, paren);
        if (rest.ends_with("<unfinished ...>")) {
          unfinished[thread] = name;
          continue;
        }
      }
      const std::size_t result = rest.rfind(" = ");
      static const std::set<std::string> kAllocatorCalls = {"mmap", "munmap", "madvise", "mprotect",
                                                            "brk"};
      if (!counting || result == std::string::npos || kAllocatorCalls.contains(name)) continue;
      ++(rest.compare(result + 3, 2, "-1") == 0 ? counts.failed : counts.succeeded)[name];
    }
    unlink(path_.c_str());
    return counts;
  }

 private:
  std::string traceText() const {
    std::ifstream file(path_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  void detach() {
    kill(tracer_, SIGINT);
    waitpid(tracer_, nullptr, 0);
    tracer_ = -1;
  }

  std::string path_;
  int marks_;
  pid_t tracer_ = -1;
  bool attached_ = false;
};

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(SystemCalls, RequestOnAKeptConnectionIsOneWaitOneReadOneLogWriteAndOneSend) {
  Service service({.processors = 1});
  const int fd = connectService();
  constexpr int kRequests = 20;
  SystemCallTrace trace(service.pid(), fd);
  ASSERT_TRUE(trace.attached());
  for (int i = 0; i < kRequests; ++i) {
    sendAll(fd, kRequest);
    ASSERT_FALSE(readHeads(fd, 1).empty()) << i;
  }
  const CallCounts counts = trace.finish();
  ::close(fd);
  constexpr int kWithStartMark = kRequests + 1;
  const std::map<std::string, int> expected = {{"epoll_wait", kWithStartMark},
                                               {"recvfrom", kWithStartMark},
                                               {"sendto", kWithStartMark},
                                               {"write", kWithStartMark}};
  EXPECT_EQ(counts.succeeded, expected) << describe(counts);
  EXPECT_TRUE(counts.failed.empty()) << describe(counts);
}

TEST(SystemCalls, PipelinedRequestsShareTheirReadAndTheirSendAndEachWritesItsOwnLine) {
  Service service({.processors = 1});
  const int fd = connectService();
  constexpr int kRequests = 16;
  SystemCallTrace trace(service.pid(), fd);
  ASSERT_TRUE(trace.attached());
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += kRequest;
  sendAll(fd, batch);
  ASSERT_FALSE(readHeads(fd, kRequests).empty());
  const CallCounts counts = trace.finish();
  ::close(fd);
  // The start mark's request, then the batch's.
  const std::map<std::string, int> expected = {
      {"epoll_wait", 2}, {"recvfrom", 2}, {"sendto", 2}, {"write", 1 + kRequests}};
  EXPECT_EQ(counts.succeeded, expected) << describe(counts);
  EXPECT_TRUE(counts.failed.empty()) << describe(counts);
}

TEST(SystemCalls, ClosingConnectionAddsItsAcceptItsLookAtTheUnsentAndItsClose) {
  Service service({.processors = 1});
  const int marks = connectService();
  constexpr int kConnections = 20;
  SystemCallTrace trace(service.pid(), marks);
  ASSERT_TRUE(trace.attached());
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectService();
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_FALSE(readUntilClosed(fd).empty()) << i;
    ::close(fd);
  }
  CallCounts counts = trace.finish();
  ::close(marks);
  // Whether a connection's request has come by the time it is accepted, whether the next
  // connection is already queued, and whether the accept queue is looked at are matters of timing:
  // a read that comes too early has its connection watched until the rest comes, and watched no
  // more after; an accept may find the queue empty.
  const int earlyReads = counts.failed["recvfrom"];
  EXPECT_LE(counts.succeeded["epoll_ctl"], 2 * earlyReads) << describe(counts);
  EXPECT_LE(counts.succeeded["getsockopt"], kConnections) << describe(counts);
  EXPECT_LE(counts.failed["accept4"], kConnections + 1) << describe(counts);
  for (const char* timed : {"epoll_wait", "epoll_ctl", "getsockopt"}) counts.succeeded.erase(timed);
  for (const char* timed : {"recvfrom", "accept4"}) counts.failed.erase(timed);
  // The start mark's request is read, logged and answered too.
  const std::map<std::string, int> expected = {
      {"accept4", kConnections},      {"close", kConnections},      {"ioctl", kConnections},
      {"recvfrom", kConnections + 1}, {"sendto", kConnections + 1}, {"write", kConnections + 1}};
  EXPECT_EQ(counts.succeeded, expected) << describe(counts);
  EXPECT_TRUE(counts.failed.empty()) << describe(counts);
}

}  // namespace
}  // namespace heartbeat::e2e
