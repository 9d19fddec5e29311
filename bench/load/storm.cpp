// Opens COUNT connections at once, each sending a request as soon as it is connected, then keeps
// each one asking in a closed loop for SECONDS; prints how long the answers took.
//
// Usage: storm PORT COUNT SECONDS THREADS
// Prints one line: "answered A of COUNT first_max_us F first_p99_us G p50_us P p99_us Q max_us M
// requests R errors E". A first answer is timed from the storm's start, every later one from its
// send. Every connection must be answered within SECONDS + 10 s, or it counts as an error.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";
constexpr auto kGrace = std::chrono::seconds(10);

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "storm: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

struct Peer {
  int fd = -1;
  Clock::time_point sent;
  bool connected = false;
  bool answered = false;  // its first answer came
  bool done = false;      // its last answer came, or it failed
  std::size_t have = 0;   // bytes of the reply head read so far
  char head[256];
};

struct Figures {
  std::vector<std::uint32_t> latencies;  // microseconds, every answer
  std::vector<std::uint32_t> firsts;     // microseconds, first answers from the connect call
  long answered = 0;
  long errors = 0;
};

std::uint32_t micros(Clock::duration d) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

bool sendRequest(Peer& p) {
  p.sent = Clock::now();
  return send(p.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(kRequest.size());
}

// Reads what has come; returns false once the peer has failed. Each full 2xx head is an answer.
bool readReplies(Peer& p, Figures& f, Clock::time_point start, Clock::time_point stopAsking) {
  for (;;) {
    const ssize_t n = recv(p.fd, p.head + p.have, sizeof p.head - p.have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    p.have += static_cast<std::size_t>(n);
    const std::string_view got(p.head, p.have);
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (p.have == sizeof p.head) return false;
      continue;
    }
    if (got.size() < 10 || got[9] != '2' || end + 4 != got.size()) return false;
    const Clock::time_point now = Clock::now();
    f.latencies.push_back(micros(now - p.sent));
    if (!p.answered) {
      p.answered = true;
      ++f.answered;
      f.firsts.push_back(micros(now - start));
    }
    p.have = 0;
    if (now >= stopAsking) {
      p.done = true;
      return true;
    }
    if (!sendRequest(p)) return false;
  }
}

void runShare(int port, int first, int count, int seconds, std::barrier<>& ready,
              Clock::time_point& start, Figures& f) {
  std::vector<Peer> peers(static_cast<std::size_t>(count));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1", errno);
  for (auto& p : peers) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) fail("socket", errno);
    int one = 1;
    setsockopt(p.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const int index = first + static_cast<int>(&p - peers.data());
    sockaddr_in src = loopback::sourceFor(index);
    if (bind(p.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) fail("bind", errno);
  }
  ready.arrive_and_wait();  // every thread's sockets exist; the main thread sets start
  ready.arrive_and_wait();
  const Clock::time_point stopAsking = start + std::chrono::seconds(seconds);
  const sockaddr_in dst = loopback::address(1, port);
  for (auto& p : peers) {
    const int rc = connect(p.fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    if (rc != 0 && errno != EINPROGRESS) fail("connect", errno);
    epoll_event ev{EPOLLOUT | EPOLLIN, {.ptr = &p}};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) fail("epoll_ctl", errno);
  }
  int open = count;
  std::vector<epoll_event> events(256);
  const Clock::time_point giveUp = stopAsking + kGrace;
  while (open > 0 && Clock::now() < giveUp) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      Peer& p = *static_cast<Peer*>(events[i].data.ptr);
      bool ok = !(events[i].events & EPOLLERR);
      if (ok && !p.connected && (events[i].events & EPOLLOUT)) {
        p.connected = true;
        epoll_event in{EPOLLIN, {.ptr = &p}};
        ok = epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &in) == 0 && sendRequest(p);
        p.sent = start;  // the first answer is timed from the storm's start
      }
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP)))
        ok = readReplies(p, f, start, stopAsking);
      if (!ok) {
        p.done = true;
        ++f.errors;
      }
      if (p.done) {
        epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
        --open;
      }
    }
  }
  f.errors += open;
  for (auto& p : peers) close(p.fd);
  close(ep);
}

std::uint32_t percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: storm PORT COUNT SECONDS THREADS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int threads = std::clamp(std::atoi(argv[4]), 1, std::max(1, count));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) fail("getrlimit", errno);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit", errno);

  std::vector<Figures> figures(static_cast<std::size_t>(threads));
  std::barrier ready(threads + 1);
  Clock::time_point start;
  std::vector<std::thread> workers;
  for (int t = 0, first = 0; t < threads; ++t) {
    const int share = count / threads + (t < count % threads ? 1 : 0);
    workers.emplace_back(runShare, port, first, share, seconds, std::ref(ready), std::ref(start),
                         std::ref(figures[static_cast<std::size_t>(t)]));
    first += share;
  }
  ready.arrive_and_wait();
  start = Clock::now();
  ready.arrive_and_wait();
  for (auto& w : workers) w.join();

  Figures all;
  for (auto& f : figures) {
    all.latencies.insert(all.latencies.end(), f.latencies.begin(), f.latencies.end());
    all.firsts.insert(all.firsts.end(), f.firsts.begin(), f.firsts.end());
    all.answered += f.answered;
    all.errors += f.errors;
  }
  const std::size_t requests = all.latencies.size();
  const std::uint32_t firstMax =
      all.firsts.empty() ? 0 : *std::max_element(all.firsts.begin(), all.firsts.end());
  const std::uint32_t latencyMax =
      all.latencies.empty() ? 0 : *std::max_element(all.latencies.begin(), all.latencies.end());
  std::printf(
      "answered %ld of %d first_max_us %u first_p99_us %u p50_us %u p99_us %u max_us %u requests %zu errors %ld\n",
      all.answered, count, firstMax, percentile(all.firsts, 0.99), percentile(all.latencies, 0.50),
      percentile(all.latencies, 0.99), latencyMax, requests, all.errors);
  return all.answered == count && all.errors == 0 ? 0 : 1;
}
