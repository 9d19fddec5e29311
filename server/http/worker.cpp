// One event loop: accepting its share of connections, their readiness waits and closing pauses.
#include "server/http/worker.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>

#include "server/http/connection.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::http {
namespace {

constexpr std::int64_t kClosingPauseMs = 500;
constexpr int kEventsPerWait = 256;

// Tags of the epoll entries that are not connections.
char listenerTag;
char acceptingEndedTag;

std::int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The event loop cannot go on without its epoll descriptor.
void requireOk(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Result<std::unique_ptr<Worker>> Worker::create(const Router& router, AcceptLoop& accept,
                                               const std::vector<std::unique_ptr<Worker>>& loops) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return std::unexpected(net::syscallError("epoll_create1", errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &acceptingEndedTag;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, accept.endedFd(), &event) != 0) {
    const int err = errno;
    ::close(epollFd);
    return std::unexpected(net::syscallError("epoll_ctl", err));
  }
  std::unique_ptr<Worker> worker(new Worker(router, accept, loops, epollFd));
  worker->watchListener();
  return worker;
}

Result<void> Worker::start() {
  try {
    std::thread([this] { loop(false); }).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(net::syscallError("pthread_create", failure.code().value()));
  }
  return {};
}

void Worker::runUntilAcceptingEnds() { loop(true); }

void Worker::stopAccepting() {
  pauseAccepting(-1);
  unwatch(accept_.endedFd());
}

bool Worker::watch(Connection* connection, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = connection;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Worker::rewatch(Connection* connection, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = connection;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
}

void Worker::unwatch(int fd) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void Worker::afterClosingPause(Connection* connection) {
  pauses_.emplace_back(monotonicMs() + kClosingPauseMs, connection);
}

void Worker::watchListener() {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listenerTag;
  listening_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, accept_.listenFd(), &event) == 0;
}

void Worker::pauseAccepting(std::int64_t untilMs) {
  if (listening_) unwatch(accept_.listenFd());
  listening_ = false;
  acceptResumesAt_ = untilMs;
}

void Worker::loop(bool untilAcceptingEnds) {
  scratch_ = std::make_unique_for_overwrite<char[]>(kScratchSize);
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int timeout = runDue();
    const int n = epoll_wait(epollFd_, events, kEventsPerWait, timeout);
    if (n < 0) {
      requireOk(errno == EINTR);
      continue;
    }
    // Woken level-triggered, the kernel lists the connections still ready in the order of its
    // last report and those that became ready since behind them, so in its order the same
    // connections would wait longest, batch after batch. Those served longest ago go first
    // instead, which in a closed round of requests is about the order in which they arrived.
    std::pair<std::uint32_t, int> order[kEventsPerWait];  // (servings since, index in events)
    for (int i = 0; i < n; ++i) order[i] = {servingsSince(events[i].data.ptr), i};
    std::sort(order, order + n, std::greater<>());
    if (n > 0) {
      readRoom_ =
          std::clamp(kReadPerWait / static_cast<std::size_t>(n), kReadRoomLeast, kScratchSize);
    }
    for (int k = 0; k < n; ++k) {
      const int i = order[k].second;
      void* tag = events[i].data.ptr;
      if (tag == &listenerTag) {
        acceptReady(monotonicMs());
      } else if (tag == &acceptingEndedTag) {
        stopAccepting();
        if (untilAcceptingEnds) return;
        accept_.release();
      } else {
        auto* connection = static_cast<Connection*>(tag);
        connection->markServed(++servings_);
        connection->onEvent(*this, events[i].events);
      }
    }
  }
}

std::uint32_t Worker::servingsSince(const void* tag) const {
  // The listener and the end of accepting go first.
  if (tag == &listenerTag || tag == &acceptingEndedTag) return UINT32_MAX;
  // Counted modulo 2^32, so the count going round does not upset the order.
  return servings_ - static_cast<const Connection*>(tag)->lastServed();
}

void Worker::acceptReady(std::int64_t nowMs) {
  // Once accepting has ended, the wake-up of the ended descriptor lets go of the listener.
  if (accept_.ended()) return;
  if (nowMs < accept_.pausedUntil()) {
    pauseAccepting(accept_.pausedUntil());
    return;
  }
  // One connection per wake-up, so that the others go to the other loops; the listener stays
  // ready for the next wait while more are queued.
  for (;;) {
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(accept_.listenFd(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_.succeeded();
      Worker& home = homeForNewConnection();
      home.connections_.fetch_add(1, std::memory_order_relaxed);
      Connection::start(*this, home, fd, peer);
      return;
    }
    const int err = errno;
    if (err == EAGAIN) return;
    switch (AcceptLoop::classify(err)) {
      case AcceptLoop::Failure::RetryNow:
        continue;
      case AcceptLoop::Failure::Temporary:
        pauseAccepting(accept_.failedForNow(err, nowMs));
        return;
      case AcceptLoop::Failure::Permanent:
        accept_.failedForGood(err);
        return;
    }
  }
}

Worker& Worker::homeForNewConnection() {
  // A wake-up goes to the first loop found waiting, so connections that arrive one at a time
  // would all land on the same loop: those beyond a small spread go to the loop serving fewest.
  const std::uint32_t mine = connections_.load(std::memory_order_relaxed);
  Worker* home = this;
  std::uint32_t fewest = mine;
  for (const std::unique_ptr<Worker>& loop : loops_) {
    const std::uint32_t theirs = loop->connections_.load(std::memory_order_relaxed);
    if (theirs < fewest) {
      fewest = theirs;
      home = loop.get();
    }
  }
  return mine - fewest >= kConnectionSpread ? *home : *this;
}

int Worker::runDue() {
  if (pauses_.empty() && acceptResumesAt_ < 0) return -1;
  const std::int64_t now = monotonicMs();
  while (!pauses_.empty() && pauses_.front().first <= now) {
    Connection* connection = pauses_.front().second;
    pauses_.pop_front();
    connection->end(*this);
  }
  if (acceptResumesAt_ >= 0 && acceptResumesAt_ <= now) {
    acceptResumesAt_ = -1;
    watchListener();
    // A listener added back while connections are queued is not reported ready by itself.
    acceptReady(now);
  }
  std::int64_t next = pauses_.empty() ? -1 : pauses_.front().first;
  if (acceptResumesAt_ >= 0 && (next < 0 || acceptResumesAt_ < next)) next = acceptResumesAt_;
  return next < 0 ? -1 : static_cast<int>(next - now);
}

}  // namespace heartbeat::http
