// What the stress clients share: key=value arguments, the clock, connections to the service, an
// epoll set, reading reply heads, and percentiles.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stress {

inline constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";

// Arguments of the form key=value; a key not given takes its default.
class Args {
 public:
  Args(int argc, char** argv);
  long number(const std::string& key, long fallback) const;
  std::string text(const std::string& key, const std::string& fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

[[noreturn]] void fail(const std::string& what, int err);
std::int64_t nowUs();
void raiseDescriptorLimit();

// A non-blocking TCP connection from and to 127.0.0.1 (port 9000) whose connect is under way, so
// every log line names 127.0.0.1; the suite widens the namespace's port range and lets connects
// reuse ports in TIME_WAIT. Returns -errno when the socket cannot be made.
int connectService();
// Closes with a reset (SO_LINGER 0) instead of an orderly end.
void resetClose(int fd);

class Epoll {
 public:
  Epoll();
  ~Epoll();
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  void add(int fd, std::uint32_t events, std::uint64_t tag);
  void modify(int fd, std::uint32_t events, std::uint64_t tag);
  void remove(int fd);
  // The events ready within timeoutMs.
  std::vector<epoll_event>& wait(int timeoutMs);

 private:
  int fd_;
  std::vector<epoll_event> ready_;
};

// The first reply at the front of bytes: its status and whole length (head and body). A reply
// to HEAD carries no body whatever its Content-Length says: headRequest says which it answers.
struct Reply {
  int status = 0;
  std::size_t length = 0;
};
enum class ReplyState { Complete, Incomplete, Malformed };
ReplyState readReply(std::string_view bytes, bool headRequest, Reply& out);

// The statuses the service may answer with.
bool allowedStatus(int status);

// The p-th percentile (0..100) of values, which it reorders; 0 for none.
std::int64_t percentile(std::vector<std::int64_t>& values, double p);

}  // namespace stress
