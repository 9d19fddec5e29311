// One event-loop thread: the connections handed to it, their readiness waits and their closing pauses.
#include "server/http/worker.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "server/http/connection.hpp"

namespace heartbeat::http {
namespace {

constexpr std::size_t kScratchSize = 65'536;
constexpr std::int64_t kClosingPauseMs = 500;
constexpr int kEventsPerWait = 256;

std::int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The event loop cannot go on without its epoll and wake-up descriptors.
void requireOk(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Worker::Worker(const Router& router) : router_(router) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  requireOk(epollFd_ >= 0 && wakeFd_ >= 0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor is the one without a connection
  requireOk(epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) == 0);
}

void Worker::start() {
  std::thread([this] { loop(); }).detach();
}

void Worker::hand(std::span<const AcceptedSocket> batch) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(handedMutex_);
    wasEmpty = handed_.empty();
    handed_.insert(handed_.end(), batch.begin(), batch.end());
  }
  if (wasEmpty) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void Worker::watch(Connection* connection, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = connection;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) connection->end();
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

void Worker::loop() {
  scratch_.resize(kScratchSize);
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int timeout = expirePauses();
    const int n = epoll_wait(epollFd_, events, kEventsPerWait, timeout);
    if (n < 0) {
      requireOk(errno == EINTR);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        takeHandedSockets();
      } else {
        static_cast<Connection*>(events[i].data.ptr)->onEvent(*this, events[i].events);
      }
    }
  }
}

void Worker::takeHandedSockets() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
  {
    std::lock_guard lock(handedMutex_);
    taking_.swap(handed_);
  }
  for (const AcceptedSocket& socket : taking_) Connection::start(*this, socket.fd, socket.peer);
  taking_.clear();
}

int Worker::expirePauses() {
  if (pauses_.empty()) return -1;
  const std::int64_t now = monotonicMs();
  while (!pauses_.empty() && pauses_.front().first <= now) {
    Connection* connection = pauses_.front().second;
    pauses_.pop_front();
    connection->end();
  }
  return pauses_.empty() ? -1 : static_cast<int>(pauses_.front().first - now);
}

}  // namespace heartbeat::http
