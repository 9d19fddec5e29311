// What the stress clients share: key=value arguments, the clock, connections to the service, an
// epoll set, reading reply heads, and percentiles.
#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace stress {

// Plumbing for load clients that drive many connections from one loop. Setup steps that cannot go
// on end the process through fail, while connectService hands its error back so that the caller
// decides. A descriptor it returns goes into an Epoll under a tag of the caller's choosing, and
// wait gives that tag back with each event. Reply parsing keeps no state between calls: the caller
// gathers bytes and passes them again from the front of the reply until the result is no longer
// Incomplete.
Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    const auto eq = word.find('=');
    if (eq == std::string_view::npos)
      fail("argument '" + std::string(word) + "' is not key=value", EINVAL);
    // The split is at the first '=', so a value may itself contain '='; a key given twice keeps
    // its last value.
    values_[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
  }
}

long Args::number(const std::string& key, long fallback) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  long value = 0;
  const auto [end, ec] =
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  // from_chars stops at the first character that doesn't fit, so the end check is what rejects
  // "30ms"; an empty or overflowing value sets ec.
  if (ec != std::errc{} || end != it->second.data() + it->second.size())
    fail(key + " is not a number", EINVAL);
  return value;
}

std::string Args::text(const std::string& key, const std::string& fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

void fail(const std::string& what, int err) {
  std::fprintf(stderr, "stress: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

std::int64_t nowUs() {
  // The monotonic clock isn't moved by changes to the wall time, so differences between two calls
  // hold as durations; the value is no date.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit", errno);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit", errno);
}

namespace {
sockaddr_in loopback(std::uint32_t lastOctet, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl((127u << 24) | lastOctet);
  return a;
}
}  // namespace

int connectService() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const sockaddr_in dst = loopback(1, 9000);
  // On a non-blocking socket EINPROGRESS is the usual outcome: the handshake goes on and the
  // caller waits for EPOLLOUT.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
      errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

void resetClose(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

Epoll::Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)), ready_(1024) {
  if (fd_ < 0) fail("epoll_create1", errno);
}

Epoll::~Epoll() { close(fd_); }

void Epoll::add(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event e{.events = events, .data = {.u64 = tag}};
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) != 0) fail("epoll_ctl add", errno);
}

void Epoll::modify(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event e{.events = events, .data = {.u64 = tag}};
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &e) != 0) fail("epoll_ctl mod", errno);
}

// The result is ignored, so unlike add and modify a failure here doesn't end the process.
void Epoll::remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

std::vector<epoll_event>& Epoll::wait(int timeoutMs) {
  // The previous call shrank the vector to its event count, so it must grow back before the kernel
  // fills it. The returned reference is to this same vector: the next wait overwrites the events.
  ready_.resize(1024);
  int n = epoll_wait(fd_, ready_.data(), static_cast<int>(ready_.size()), timeoutMs);
  if (n < 0 && errno != EINTR) fail("epoll_wait", errno);
  // An interrupted wait has n = -1 and becomes an empty list, the same as a timeout.
  ready_.resize(static_cast<std::size_t>(std::max(n, 0)));
  return ready_;
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of Content-Length in a head, or -1 when there is none.
long contentLength(std::string_view head) {
  // Starting the name with CRLF ties a match to the beginning of a header line. It is in lower
  // case because the loop folds only the head's letters.
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    // Later line breaks leave even fewer bytes, so the search can end here.
    if (head.size() - at < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = head[at + i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == name[i];
    }
    if (!same) continue;
    std::size_t v = at + name.size();
    while (v < head.size() && head[v] == ' ') ++v;
    long value = 0;
    std::from_chars(head.data() + v, head.data() + head.size(), value);
    return value;
  }
  return -1;
}
}  // namespace

ReplyState readReply(std::string_view bytes, bool headRequest, Reply& out) {
  // "HTTP/d.d ddd " then a reason and CRLF.
  constexpr std::string_view proto = "HTTP/";
  // Checking whatever part of the 13 bytes has arrived reports a wrong start at once, without
  // waiting for the end of the head.
  const std::size_t have = std::min(bytes.size(), std::size_t{13});
  for (std::size_t i = 0; i < have; ++i) {
    const char c = bytes[i];
    const bool ok =
        i < 5 ? c == proto[i] : (i == 6 ? c == '.' : (i == 8 || i == 12 ? c == ' ' : digit(c)));
    if (!ok) return ReplyState::Malformed;
  }
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return bytes.size() > 65'536 ? ReplyState::Malformed : ReplyState::Incomplete;
  const std::size_t lineEnd = bytes.find("\r\n");
  if (lineEnd < 13) return ReplyState::Malformed;
  out.status = (bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0');
  const long length = contentLength(bytes.substr(0, end + 2));
  const bool bodiless = headRequest || out.status == 204 || out.status == 304 || out.status < 200;
  // Without a length, the body of a reply that closes the connection runs to its end.
  out.length =
      bodiless ? end + 4 : (length < 0 ? bytes.size() : end + 4 + static_cast<std::size_t>(length));
  // With the blank line found at end = 60 and a Content-Length of 5, length is 60 + 4 + 5 = 69, so
  // 66 bytes are still Incomplete. Without a Content-Length the result is Complete as soon as the
  // head is, so the length is final only once the peer has closed.
  return out.length <= bytes.size() ? ReplyState::Complete : ReplyState::Incomplete;
}

bool allowedStatus(int status) {
  switch (status) {
    case 200:
    case 204:
    case 301:
    case 400:
    case 404:
    case 417:
    case 431:
    case 501:
    case 505:
      return true;
    default:
      return false;
  }
}

std::int64_t percentile(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return 0;
  // Rounds to the nearest index: 200 values at p = 99 give 0.99 * 199 + 0.5 = 197.51, so index
  // 197. A p above 100 could index past the end.
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  // Puts only the element at rank in its sorted place, which is cheaper than a full sort; further
  // calls on the same vector still select correctly.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank];
}

}  // namespace stress
