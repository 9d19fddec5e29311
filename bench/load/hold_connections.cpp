// Opens idle keep-alive connections in steps: one request and its reply on each, then holds them.
//
// Usage: hold_connections PORT COUNT...  (COUNT ascending; totals, not increments)
// After each step it prints "held COUNT" and waits for a line on standard input before the next
// step; after the last step it holds everything until standard input ends, then exits.
// Sources cycle through 127.0.0.1, 127.0.0.2, ... so one port pair never runs out of local ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "loopback.hpp"

namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "hold_connections: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit", errno);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit", errno);
}

// Reads until the end of the reply head; the reply must be a 2xx without a body.
void readReplyHead(int fd) {
  char buf[512];
  std::size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("recv", errno);
    if (n == 0) fail("recv", ECONNRESET);
    have += static_cast<std::size_t>(n);
    std::string_view got(buf, have);
    if (got.find("\r\n\r\n") == std::string_view::npos) continue;
    if (got.size() < 10 || got[9] != '2') fail("reply is not a 2xx", EPROTO);
    return;
  }
  fail("reply head too long", EMSGSIZE);
}

int openOne(int index, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // A reply that does not come within 10 s fails the run rather than holding it for good.
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in src = loopback::sourceFor(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) fail("bind", errno);
  sockaddr_in dst = loopback::address(1, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) fail("connect", errno);
  if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    fail("send", errno);
  }
  readReplyHead(fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hold_connections PORT COUNT...\n");
    return 2;
  }
  raiseDescriptorLimit();
  const int port = std::atoi(argv[1]);
  std::vector<int> held;
  char line[64];
  for (int arg = 2; arg < argc; ++arg) {
    const int target = std::atoi(argv[arg]);
    while (static_cast<int>(held.size()) < target)
      held.push_back(openOne(static_cast<int>(held.size()), port));
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) == nullptr) break;
  }
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  return 0;
}
