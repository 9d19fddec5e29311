// Peers that send random bytes or random mutations of valid requests, end their sending side and
// read whatever comes back; every reply must be one the service may send.
//
// Usage: garbage [conns=100000] [parallel=256] [seed=1] [grace=10]
// The inputs follow from seed alone. Prints the connections, the replies by kind, the connections
// that ended without a reply, those reset, those not ended within grace seconds, and the malformed.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "peer.hpp"

namespace {

constexpr std::array<std::string_view, 12> kValid = {
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "HEAD /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET //x?y=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "CONNECT example:443 HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "GET http://h/a/./b HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /%41 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
};

// One input: a third random bytes, the rest a valid request mutated one to eight times.
std::string inputFor(std::uint64_t seed, std::uint64_t index) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto byte = [&rng] { return static_cast<char>(rng() & 0xff); };
  std::string s;
  if (below(3) == 0) {
    s.resize(1 + below(512));
    for (char& c : s) c = byte();
    return s;
  }
  s = kValid[below(kValid.size())];
  for (std::size_t m = 1 + below(8); m > 0 && !s.empty(); --m) {
    const std::size_t at = below(s.size());
    switch (below(6)) {
      case 0:
        s[at] = byte();
        break;
      case 1:
        s.insert(at, 1, byte());
        break;
      case 2:
        s.erase(at, 1);
        break;
      case 3:
        s.insert(at, s.substr(at, below(32)));
        break;
      case 4:
        s.insert(at, below(2) ? "\r\n" : "\n");
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

struct Peer {
  int fd = -1;
  std::int64_t startUs = 0;
  std::string in;
  bool headFirst = false;
};

struct Tally {
  long conns = 0, answered = 0, silent = 0, reset = 0, hung = 0, malformed = 0;
  std::map<int, long> statuses;
};

// Checks every reply in what the peer read; a reply to HEAD omits the body its length gives.
void judge(const Peer& p, bool wasReset, Tally& t) {
  std::string_view rest = p.in;
  if (rest.empty()) {
    ++(wasReset ? t.reset : t.silent);
    return;
  }
  ++t.answered;
  bool head = p.headFirst;
  while (!rest.empty()) {
    stress::Reply reply;
    auto state = stress::readReply(rest, head, reply);
    // An early error reply carries its body even for HEAD, since the request was never understood.
    if (head && state == stress::ReplyState::Complete && reply.length < rest.size() &&
        !rest.substr(reply.length).starts_with("HTTP/")) {
      state = stress::readReply(rest, false, reply);
    }
    if (state == stress::ReplyState::Incomplete && wasReset)
      return;  // a reset may cut the last reply
    if (state != stress::ReplyState::Complete || !stress::allowedStatus(reply.status)) {
      if (++t.malformed <= 5)
        std::fprintf(stderr, "garbage: reply not allowed: %.80s\n", std::string(rest).c_str());
      return;
    }
    ++t.statuses[reply.status];
    rest.remove_prefix(reply.length);
    head = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const stress::Args args(argc, argv);
  stress::raiseDescriptorLimit();
  const long conns = args.number("conns", 100'000);
  const std::size_t parallel = static_cast<std::size_t>(args.number("parallel", 256));
  const std::uint64_t seed = static_cast<std::uint64_t>(args.number("seed", 1));
  const std::int64_t graceUs = args.number("grace", 10) * 1'000'000;
  stress::Epoll epoll;
  std::vector<Peer> peers(parallel);
  Tally t;
  long next = 0, open = 0;
  auto start = [&](std::size_t slot) {
    if (next >= conns) return;
    const std::string input = inputFor(seed, static_cast<std::uint64_t>(next));
    Peer& p = peers[slot];
    p = Peer{};
    ++next;
    p.fd = stress::connectService();
    if (p.fd < 0) stress::fail("connect", -p.fd);
    p.startUs = stress::nowUs();
    p.headFirst = input.starts_with("HEAD ");
    p.in = input;  // kept here until the connect is done, then replaced by what is read
    epoll.add(p.fd, EPOLLOUT, slot);
    ++open;
    ++t.conns;
  };
  auto end = [&](std::size_t slot, bool wasReset, bool hung) {
    Peer& p = peers[slot];
    if (hung) {
      ++t.hung;
    } else {
      judge(p, wasReset, t);
    }
    epoll.remove(p.fd);
    close(p.fd);
    p.fd = -1;
    --open;
    start(slot);
  };
  for (std::size_t i = 0; i < parallel; ++i) start(i);
  while (open > 0) {
    for (const epoll_event& e : epoll.wait(100)) {
      Peer& p = peers[e.data.u64];
      if (p.fd < 0) continue;
      if (e.events & EPOLLOUT) {
        // Small inputs fit the socket buffer whole.
        if (send(p.fd, p.in.data(), p.in.size(), MSG_NOSIGNAL) < 0 && errno != ECONNRESET)
          stress::fail("send", errno);
        shutdown(p.fd, SHUT_WR);
        p.in.clear();
        epoll.modify(p.fd, EPOLLIN, e.data.u64);
        continue;
      }
      char buf[65'536];
      const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        p.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      end(e.data.u64, n < 0, false);
    }
    const std::int64_t now = stress::nowUs();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].fd >= 0 && now - peers[i].startUs > graceUs) end(i, false, true);
    }
  }
  std::printf("conns=%ld answered=%ld silent=%ld reset=%ld hung=%ld malformed=%ld", t.conns,
              t.answered, t.silent, t.reset, t.hung, t.malformed);
  for (const auto& [status, count] : t.statuses) std::printf(" s%d=%ld", status, count);
  std::printf("\n");
  return t.hung == 0 && t.malformed == 0 ? 0 : 3;
}
