// The ceiling of heartbeatd's system calls: the same calls per request, in the same order, with no
// parsing and no lock.
//
// Usage: bare_epoll [lock] 2>>LOG   (listens on 127.0.0.1:9000)
// One epoll loop per usable processor, each taking from the shared listener, when a wait reports
// it, one queued connection for every two events of the wait (at least one, at most 64), as
// heartbeatd does outside a storm, so that every connection of a load is served; its four socket
// options (heartbeatd's) every accepted connection inherits. Per read: one write(2) to standard
// error of a fixed log line of heartbeatd's form for every request head ended in it, then the
// fixed 204 for each of them; the lines go out before their replies, as heartbeatd's must, so a
// reply waits for its line. As heartbeatd does, the replies of connections that stay open are kept
// and sent together, one send each, after 64 reads or 32 KiB of them and at the end of each wait.
// A read that holds "Connection: close" gets the reply with that header at once and the
// connection is closed. It never reads the clock or looks at a request line: what heartbeatd does
// beyond this is its own cost. With "lock", each line's write is made under one process-wide spin
// lock, as heartbeatd's logging rules hold theirs: the ceiling under them.
#include <arpa/inet.h>
#include <immintrin.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kReply =
    "HTTP/1.1 204 No Content\r\nDate: Tue, 22 Dec 2026 11:00:00 GMT\r\n\r\n";
constexpr std::string_view kCloseReply =
    "HTTP/1.1 204 No Content\r\nDate: Tue, 22 Dec 2026 11:00:00 GMT\r\nConnection: close\r\n\r\n";
constexpr std::string_view kLogLine =
    "time=\"2026-12-22T11:00:00Z\" level=info msg=\"Received a heartbeat query from 127.0.0.1\"\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr int kAcceptsPerWakeMost = 64;
constexpr std::size_t kBurstRepliesMost = 64, kBurstBytesMost = 32'768, kBurstReplyMost = 4'096;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_epoll: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool lockEachWrite = false;
std::atomic<bool> writeLock{false};

void writeLogLine() {
  if (lockEachWrite) {
    while (writeLock.exchange(true, std::memory_order_acquire)) {
      while (writeLock.load(std::memory_order_relaxed)) _mm_pause();
    }
  }
  if (write(STDERR_FILENO, kLogLine.data(), kLogLine.size()) < 0) fail("write");
  if (lockEachWrite) writeLock.store(false, std::memory_order_release);
}

// How far each connection's bytes have matched the end of a head, so that one split over two
// reads still counts once; indexed by descriptor.
std::vector<std::uint8_t> headEndMatched;

int countHeadEnds(int fd, std::string_view bytes) {
  int ends = 0;
  std::uint8_t matched = headEndMatched[static_cast<std::size_t>(fd)];
  for (const char c : bytes) {
    if (c == kHeadEnd[matched]) {
      if (++matched == kHeadEnd.size()) {
        ++ends;
        matched = 0;
      }
    } else {
      matched = c == '\r' ? 1 : 0;
    }
  }
  headEndMatched[static_cast<std::size_t>(fd)] = matched;
  return ends;
}

void setServedConnectionOptions(int fd) {
  const int one = 1, seconds = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

void closeConnection(int fd) {
  headEndMatched[static_cast<std::size_t>(fd)] = 0;
  close(fd);
}

// The replies kept to go out together: (descriptor, where its reply starts in `bytes`).
struct ReplyBurst {
  std::string bytes;
  std::vector<std::pair<int, std::size_t>> kept;

  void send() {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::size_t end = i + 1 < kept.size() ? kept[i + 1].second : bytes.size();
      ::send(kept[i].first, bytes.data() + kept[i].second, end - kept[i].second,
             MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    kept.clear();
    bytes.clear();
  }
};

void serve(int fd, std::string_view bytes, std::string& out, ReplyBurst& burst) {
  const int requests = countHeadEnds(fd, bytes);
  if (requests == 0) return;
  const bool closing = bytes.find("Connection: close") != std::string_view::npos;
  out.clear();
  for (int i = 0; i < requests; ++i) out += (closing ? kCloseReply : kReply);
  for (int i = 0; i < requests; ++i) writeLogLine();
  if (!closing && out.size() <= kBurstReplyMost) {
    burst.kept.emplace_back(fd, burst.bytes.size());
    burst.bytes += out;
    if (burst.kept.size() == kBurstRepliesMost || burst.bytes.size() >= kBurstBytesMost) {
      burst.send();
    }
    return;
  }
  send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (closing) closeConnection(fd);
}

// Accepts up to `bound` of the connections queued on the listener and watches them.
void acceptQueued(int listener, int epollFd, int bound) {
  for (int accepts = 0; accepts < bound; ++accepts) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) return;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = connection;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, connection, &watch) != 0) closeConnection(connection);
  }
}

void loop(int listener) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) fail("epoll_create1");
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.fd = listener;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &listen) != 0) fail("epoll_ctl");
  std::vector<char> buffer(65'536);
  std::string out;
  ReplyBurst burst;
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(epollFd, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        acceptQueued(listener, epollFd, std::clamp(n / 2, 1, kAcceptsPerWakeMost));
        continue;
      }
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        serve(fd, {buffer.data(), static_cast<std::size_t>(got)}, out, burst);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeConnection(fd);
      }
    }
    burst.send();
  }
}

}  // namespace

int main(int argc, char** argv) {
  lockEachWrite = argc > 1 && std::string_view(argv[1]) == "lock";
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit");
  headEndMatched.resize(lim.rlim_cur == RLIM_INFINITY ? 1'048'576 : lim.rlim_cur);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(listener, 65'535) != 0) fail("listen");  // the kernel cuts it to somaxconn
  setServedConnectionOptions(listener);

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int loops = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  for (int i = 1; i < loops; ++i) std::thread(loop, listener).detach();
  loop(listener);
}
