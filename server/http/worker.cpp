// One event loop: accepting its share of connections, their readiness waits and closing pauses.
#include "server/http/worker.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "base/monotonic_ms.hpp"
#include "server/http/connection.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::http {
namespace {

constexpr std::int64_t kClosingPauseMs = 500;
constexpr int kEventsPerWait = 256;
// A wait that reported fewer than one in kFewShare of the loop's connections, not the listener,
// and mostly requests that were answered, is followed by a nap of kCoalescingNap (and the timer's
// slack, about 50 us more) before the next wait.
constexpr std::uint32_t kFewShare = 16;
constexpr timespec kCoalescingNap{0, 20'000};

// The event loop cannot go on without its epoll descriptor.
void requireOk(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Result<std::unique_ptr<Worker>> Worker::create(const Router& router, SharedListener& listener,
                                               const std::vector<std::unique_ptr<Worker>>& loops) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return std::unexpected(net::syscallError("epoll_create1", errno));
  std::unique_ptr<Worker> worker(new Worker(router, listener, loops, epollFd));
  if (Result<void> watching = worker->listener_.start(epollFd); !watching) {
    ::close(epollFd);
    return std::unexpected(watching.error());
  }
  return worker;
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

void Worker::loop(bool untilAcceptingEnds) {
  scratch_ = std::make_unique_for_overwrite<char[]>(kScratchSize);
  epoll_event events[kEventsPerWait];
  // The order in which a wait's events are served: (servings since, index in events). Made once,
  // as its 256 pairs would be set to zero afresh for every wait.
  std::pair<std::uint32_t, int> order[kEventsPerWait];
  bool nap = false;
  for (;;) {
    const int timeout = runDue();
    const int n = waitForEvents(events, kEventsPerWait, timeout, nap);
    if (n < 0) {
      requireOk(errno == EINTR);
      continue;
    }
    // Woken level-triggered, the kernel lists the connections still ready in the order of its
    // last report and those that became ready since behind them, so in its order the same
    // connections would wait longest, batch after batch. Those served longest ago go first
    // instead, which in a closed round of requests is about the order in which they arrived.
    for (int i = 0; i < n; ++i) order[i] = {servingsSince(events[i].data.ptr), i};
    std::sort(order, order + n, std::greater<>());
    if (n > 0) {
      readRoom_ =
          std::clamp(kReadPerWait / static_cast<std::size_t>(n), kReadRoomLeast, kScratchSize);
    }
    bool listenerReported = false;
    const std::uint32_t repliesBefore = replies_;
    for (int k = 0; k < n; ++k) {
      const int i = order[k].second;
      void* tag = events[i].data.ptr;
      if (listener_.isListener(tag)) {
        listenerReported = true;
        acceptQueued(n);
      } else if (listener_.isEnd(tag)) {
        listener_.stop();
        if (untilAcceptingEnds) return;
        listener_.shared().release();
      } else {
        auto* connection = static_cast<Connection*>(tag);
        connection->markServed(++servings_);
        connection->onEvent(*this, events[i].events);
        if (burst_.full()) burst_.send(*this);
      }
    }
    burst_.send(*this);
    // New connections queueing are not kept waiting by a nap. Nor are requests that trickle in:
    // a wait whose events were mostly pieces of heads answered no one, and napping after it would
    // only delay the next request to come whole.
    const auto reported = static_cast<std::uint32_t>(n);
    nap = !listenerReported && n > 0 && n < kEventsPerWait &&
          reported * kFewShare < connections_.load(std::memory_order_relaxed) &&
          (replies_ - repliesBefore) * 2 >= reported;
  }
}

int Worker::waitForEvents(epoll_event* events, int capacity, int timeout, bool nap) {
  // A loop holding many connections that is woken for one or two at a time spends its time, and
  // its peers' time, on wake-ups: each request that reaches it asleep in the wait costs the sender
  // the wake-up of this thread. Napping outside the wait first, it lets the requests arriving
  // meanwhile queue without waking anyone and takes them together.
  if (nap && timeout != 0) {
    clock_nanosleep(CLOCK_MONOTONIC, 0, &kCoalescingNap, nullptr);
    if (const int n = epoll_wait(epollFd_, events, capacity, 0); n != 0) return n;
  }
  return epoll_wait(epollFd_, events, capacity, timeout);
}

std::uint32_t Worker::servingsSince(const void* tag) const {
  // The listener and the end of accepting go first.
  if (listener_.isListener(tag) || listener_.isEnd(tag)) return UINT32_MAX;
  // The connections of one wait lie far apart and were last touched thousands of requests ago:
  // each is fetched now, all of them together, rather than one miss after another as it is served.
  const auto* connection = static_cast<const Connection*>(tag);
  connection->prefetch();
  // Counted modulo 2^32, so the count going round does not upset the order.
  return servings_ - connection->lastServed();
}

void Worker::acceptQueued(int reported) {
  // A loop goes back to its listener only after serving every connection its wait reported, so
  // it takes what has queued meanwhile, one connection for every two events of the wait: new
  // connections keep their share beside those it serves, and loops that each drained the queue
  // would crowd its lock together and sleep on it.
  int bound = std::clamp(reported / 2, 1, kAcceptsPerWakeMost);
  for (int accepts = 0;; ++accepts) {
    if (accepts == bound) {
      // A queue still longer than that is a storm of new connections, which would overflow it
      // at that pace: they are taken up to the most. Asking the kernel costs a system call, so
      // after finding the queue empty a loop asks again only at the kStormCheckEvery-th bound
      // reached: a storm comes to be seen a few wake-ups late, long before it fills the queue.
      if (bound == kAcceptsPerWakeMost || --boundsUntilStormCheck_ != 0) return;
      const unsigned queued = listener_.queued();
      boundsUntilStormCheck_ = queued == 0 ? kStormCheckEvery : 1;
      if (queued < kStormQueue) return;
      bound = kAcceptsPerWakeMost;
    }
    const std::optional<Accepted> accepted = listener_.ready();
    if (!accepted) return;
    serveAccepted(*accepted);
  }
}

void Worker::serveAccepted(const Accepted& accepted) {
  connections_.fetch_add(1, std::memory_order_relaxed);
  Connection::start(*this, accepted.fd, accepted.peer);
}

Worker& Worker::rehome() {
  // A wake-up goes to the first loop found waiting, so connections that arrive one at a time
  // would all land on the same loop: those beyond a small spread go to the loop serving fewest.
  // Only connections that stay are moved; one answered and closed at once costs no other loop a
  // wake-up.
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
  if (mine - fewest < kConnectionSpread) return *this;
  connections_.fetch_sub(1, std::memory_order_relaxed);
  home->connections_.fetch_add(1, std::memory_order_relaxed);
  return *home;
}

int Worker::runDue() {
  if (pauses_.empty() && listener_.resumesAt() < 0) return -1;
  const std::int64_t now = monotonicMs();
  while (!pauses_.empty() && pauses_.front().first <= now) {
    Connection* connection = pauses_.front().second;
    pauses_.pop_front();
    connection->end(*this);
  }
  if (const std::optional<Accepted> accepted = listener_.resumeIfDue(now)) serveAccepted(*accepted);
  std::int64_t next = pauses_.empty() ? -1 : pauses_.front().first;
  const std::int64_t resumesAt = listener_.resumesAt();
  if (resumesAt >= 0 && (next < 0 || resumesAt < next)) next = resumesAt;
  return next < 0 ? -1 : static_cast<int>(next - now);
}

}  // namespace heartbeat::http
