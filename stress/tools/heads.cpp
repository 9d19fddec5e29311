// Peers that send heads the service must hold: slowly, large and stalled, as large redirects, or
// as a pipeline they never read the replies of.
//
// Usage: heads mode=slow|stalled|amplify|pipeline [conns=100] [...]
//   slow:     each peer sends its head one byte every interval_ms (100) for seconds (10), then ends
//             it and waits for the reply; prints the counts of replies.
//   stalled:  each peer sends bytes (1,048,000) of a head that never ends;
//   amplify:  each peer sends one whole GET of about bytes whose target is redirected with
//             characters the reply writes longer, and never reads;
//   pipeline: each peer sends requests (10,000) pipelined and never reads.
//   Those three send as far as the service takes for settle_ms (1,000) without progress, print
//   "sent BYTES", hold until a line comes on standard input, close, print "closed" and exit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "peer.hpp"

namespace {

using stress::nowUs;

constexpr std::string_view kHeadStart = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nX-Padding: ";

std::string payloadOf(const std::string& mode, long bytes, long requests) {
  if (mode == "stalled") {
    std::string p(kHeadStart);
    p.resize(static_cast<std::size_t>(std::max<long>(bytes, static_cast<long>(p.size()))), 'a');
    return p;
  }
  if (mode == "amplify") {
    // "//" makes the path unclean; each apostrophe comes back as itself in Location and as
    // "&#39;" in the body.
    constexpr std::string_view tail = " HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";
    std::string p = "GET //";
    p.append(
        static_cast<std::size_t>(std::max<long>(bytes - 6 - static_cast<long>(tail.size()), 1)),
        '\'');
    p += tail;
    return p;
  }
  if (mode == "pipeline") {
    std::string p;
    for (long i = 0; i < requests; ++i) p += stress::kRequest;
    return p;
  }
  stress::fail("unknown mode '" + mode + "'", EINVAL);
}

struct Peer {
  int fd = -1;
  std::size_t sent = 0;
  std::string in;
  bool answered = false;
};

std::vector<Peer> openPeers(std::size_t count, stress::Epoll& epoll) {
  std::vector<Peer> peers(count);
  for (std::size_t i = 0; i < count; ++i) {
    peers[i].fd = stress::connectService();
    if (peers[i].fd < 0) stress::fail("connect", -peers[i].fd);
    epoll.add(peers[i].fd, EPOLLOUT, i);
  }
  return peers;
}

// Sends each peer's payload as far as the service takes it; stops when every peer sent all or
// none made progress for settleUs.
std::size_t sendAll(std::vector<Peer>& peers, stress::Epoll& epoll, const std::string& payload,
                    std::int64_t settleUs) {
  std::int64_t progressUs = nowUs();
  std::size_t done = 0;
  while (done < peers.size() && nowUs() - progressUs < settleUs) {
    for (const epoll_event& e : epoll.wait(50)) {
      Peer& p = peers[e.data.u64];
      if (p.sent == payload.size()) continue;
      const ssize_t n = send(p.fd, payload.data() + p.sent, payload.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) stress::fail("send", errno);
      p.sent += static_cast<std::size_t>(n);
      progressUs = nowUs();
      if (p.sent == payload.size()) {
        ++done;
        epoll.modify(p.fd, 0, e.data.u64);
      }
    }
  }
  std::size_t total = 0;
  for (const Peer& p : peers) total += p.sent;
  return total;
}

int holdThenClose(std::vector<Peer>& peers, std::size_t total) {
  std::printf("sent %zu\n", total);
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
  for (Peer& p : peers) close(p.fd);
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

int slow(std::vector<Peer>& peers, stress::Epoll& epoll, const stress::Args& args) {
  const std::int64_t intervalUs = args.number("interval_ms", 100) * 1000;
  const std::int64_t endUs = nowUs() + args.number("seconds", 10) * 1'000'000;
  // Every peer is connected before the first byte.
  for (std::size_t ready = 0; ready < peers.size();) {
    for (const epoll_event& e : epoll.wait(1000)) {
      epoll.modify(peers[e.data.u64].fd, 0, e.data.u64);
      ++ready;
    }
  }
  long bytesEach = 0;
  for (std::int64_t tick = nowUs(); tick < endUs; tick += intervalUs) {
    const char byte = static_cast<std::size_t>(bytesEach) < kHeadStart.size()
                          ? kHeadStart[static_cast<std::size_t>(bytesEach)]
                          : 'a';
    for (Peer& p : peers) {
      if (send(p.fd, &byte, 1, MSG_NOSIGNAL) != 1) stress::fail("send", errno);
    }
    ++bytesEach;
    const std::int64_t wait = tick + intervalUs - nowUs();
    if (wait > 0) usleep(static_cast<useconds_t>(wait));
  }
  // A run too short for the whole start of the head sends the rest of it at once.
  const auto sentOfStart = std::min(static_cast<std::size_t>(bytesEach), kHeadStart.size());
  const std::string end = std::string(kHeadStart.substr(sentOfStart)) + "\r\n\r\n";
  bytesEach += static_cast<long>(end.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (send(peers[i].fd, end.data(), end.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(end.size()))
      stress::fail("send", errno);
    epoll.modify(peers[i].fd, EPOLLIN, i);
  }
  long answered = 0, ok204 = 0, lost = 0;
  const std::int64_t giveUpUs = nowUs() + args.number("grace", 10) * 1'000'000;
  while (answered + lost < static_cast<long>(peers.size()) && nowUs() < giveUpUs) {
    for (const epoll_event& e : epoll.wait(100)) {
      Peer& p = peers[e.data.u64];
      char buf[4096];
      const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        ++lost;
        epoll.remove(p.fd);
        continue;
      }
      p.in.append(buf, static_cast<std::size_t>(n));
      stress::Reply reply;
      if (stress::readReply(p.in, false, reply) != stress::ReplyState::Complete) continue;
      ++answered;
      ok204 += reply.status == 204;
      epoll.remove(p.fd);
    }
  }
  for (Peer& p : peers) close(p.fd);
  std::printf("peers=%zu bytes_each=%ld answered=%ld ok204=%ld lost=%ld\n", peers.size(), bytesEach,
              answered, ok204, lost);
  return answered == static_cast<long>(peers.size()) && ok204 == answered ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const stress::Args args(argc, argv);
  stress::raiseDescriptorLimit();
  const std::string mode = args.text("mode", "slow");
  stress::Epoll epoll;
  std::vector<Peer> peers = openPeers(static_cast<std::size_t>(args.number("conns", 100)), epoll);
  if (mode == "slow") return slow(peers, epoll, args);
  const std::string payload =
      payloadOf(mode, args.number("bytes", 1'048'000), args.number("requests", 10'000));
  const std::size_t total = sendAll(peers, epoll, payload, args.number("settle_ms", 1000) * 1000);
  return holdThenClose(peers, total);
}
