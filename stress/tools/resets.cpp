// Peers that reset their connections (SO_LINGER 0) at each phase of a request: mid-head, mid-body,
// mid-reply and during the closing pause after the reply.
//
// Usage: resets [rounds=5] [conns=200] [settle_ms=30]
// Each round opens conns peers per phase, lets each send its part, waits settle_ms (for the pause:
// until the service ends its sending side) and resets them all. Prints per phase the peers that
// reached it before their reset (sent their part; for the pause, also read their reply and the end
// of the service's sending, and found the service still holding the connection), the requests
// they sent whole, and the replies read.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "peer.hpp"

namespace {

struct Phase {
  const char* name;
  std::string bytes;
  long wholeRequests;  // requests in bytes the service may answer (and log)
  bool awaitEnd;       // read until the service shuts its sending side, then reset
};

std::vector<Phase> phases() {
  std::string reply = "GET //";
  reply.append(256 * 1024,
               '\'');  // a redirect whose reply is several times larger than the socket buffers
  reply += " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";
  return {
      {"mid-head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nX-Half: abc", 0, false},
      {"mid-body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nContent-Length: 100000\r\n\r\n" +
           std::string(5000, 'b'),
       1, false},
      {"mid-reply", reply, 0, false},
      // A body over the drain limit: the reply says close, then the sending side is shut and
      // paused.
      {"closing-pause", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nContent-Length: 1000000\r\n\r\n",
       1, true},
  };
}

struct Tally {
  long reached = 0, requests = 0, replies = 0;
};

// Whether the service still holds the connection whose sending it has ended: a late byte is read
// and dropped in its closing pause, and meets a reset from a socket it has closed.
std::vector<bool> stillHeld(const std::vector<int>& fds, const std::vector<bool>& ended,
                            long settleMs) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (ended[i]) send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  usleep(static_cast<useconds_t>(settleMs * 1000));
  std::vector<bool> held(fds.size(), false);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    int error = 0;
    socklen_t length = sizeof error;
    held[i] =
        ended[i] && getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return held;
}

void runPhase(const Phase& phase, long conns, long settleMs, Tally& tally) {
  stress::Epoll epoll;
  std::vector<int> fds;
  for (long i = 0; i < conns; ++i) {
    const int fd = stress::connectService();
    if (fd < 0) stress::fail("connect", -fd);
    fds.push_back(fd);
    epoll.add(fd, EPOLLOUT, static_cast<std::uint64_t>(i));
  }
  std::vector<std::string> in(fds.size());
  std::vector<bool> ended(fds.size(), false);
  long connected = 0, finished = 0;
  const std::int64_t giveUpUs = stress::nowUs() + 5'000'000;
  while (connected < conns && stress::nowUs() < giveUpUs) {
    for (const epoll_event& e : epoll.wait(100)) {
      const int fd = fds[e.data.u64];
      if (send(fd, phase.bytes.data(), phase.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        stress::fail("send", errno);
      tally.requests += phase.wholeRequests;
      epoll.modify(fd, phase.awaitEnd ? std::uint32_t{EPOLLIN} : 0u, e.data.u64);
      ++connected;
    }
  }
  usleep(static_cast<useconds_t>(settleMs * 1000));
  while (phase.awaitEnd && finished < conns && stress::nowUs() < giveUpUs) {
    for (const epoll_event& e : epoll.wait(100)) {
      char buf[4096];
      const ssize_t n = recv(fds[e.data.u64], buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        in[e.data.u64].append(buf, static_cast<std::size_t>(n));
        continue;
      }
      epoll.remove(fds[e.data.u64]);
      ++finished;
      stress::Reply reply;
      const bool whole =
          stress::readReply(in[e.data.u64], false, reply) == stress::ReplyState::Complete;
      tally.replies += whole;
      ended[e.data.u64] = whole;
    }
  }
  if (phase.awaitEnd) {
    const std::vector<bool> held = stillHeld(fds, ended, settleMs);
    tally.reached += std::count(held.begin(), held.end(), true);
  } else {
    tally.reached += connected;
  }
  for (const int fd : fds) stress::resetClose(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const stress::Args args(argc, argv);
  stress::raiseDescriptorLimit();
  const long rounds = args.number("rounds", 5), conns = args.number("conns", 200),
             settle = args.number("settle_ms", 30);
  const std::vector<Phase> all = phases();
  std::vector<Tally> tallies(all.size());
  for (long r = 0; r < rounds; ++r) {
    for (std::size_t p = 0; p < all.size(); ++p) runPhase(all[p], conns, settle, tallies[p]);
  }
  long requests = 0, replies = 0;
  for (std::size_t p = 0; p < all.size(); ++p) {
    std::printf("%s=%ld ", all[p].name, tallies[p].reached);
    requests += tallies[p].requests;
    replies += tallies[p].replies;
  }
  std::printf("requests=%ld replies=%ld\n", requests, replies);
  return 0;
}
