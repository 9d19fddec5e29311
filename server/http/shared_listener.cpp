// The one listener as the event loops share it: each loop's watch on it in its epoll set,
// accepting with the back-off after temporary failures, and the end of accepting for every loop.
#include "server/http/shared_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/clock_text.hpp"
#include "base/monotonic_ms.hpp"
#include "base/pieces.hpp"
#include "base/write_all.hpp"

namespace heartbeat::http {
namespace {

// The HTTP layer's own line on standard error, not through the service's logger: the local date
// and time, then the message (cut short past AcceptBackoff::kLineMax bytes). Made without
// allocating, as the back-off's lines come when memory may be short.
void writeLayerLine(std::string_view message) noexcept {
  Pieces<SecondTexts::kSlashedSize + 1 + AcceptBackoff::kLineMax + 1> line;
  line.put(currentSecondTexts().slashedLocal());
  line.put(" ");
  line.put(message.substr(0, AcceptBackoff::kLineMax));
  line.put("\n");
  std::string_view rest = line.view();
  (void)writeAll(STDERR_FILENO, rest);  // a line that cannot be written has nowhere else to go
}

// The TCP options of every served connection, set once on the listener: each socket accepted from
// it starts with them. A failure leaves the connections served as they are.
void setServedConnectionOptions(int listenerFd) {
  const int on = 1;
  const int keepAliveSeconds = 15;
  setsockopt(listenerFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(listenerFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(listenerFd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(listenerFd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
}

}  // namespace

Result<std::unique_ptr<SharedListener>> SharedListener::open(const net::Listener& listener) {
  return open(listener, monotonicMs, writeLayerLine);
}

Result<std::unique_ptr<SharedListener>> SharedListener::open(const net::Listener& listener,
                                                             AcceptBackoff::Clock clock,
                                                             AcceptBackoff::LineSink sink) {
  const int endedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (endedFd < 0) return std::unexpected(net::syscallError("eventfd", errno));
  setServedConnectionOptions(listener.fd);
  return std::unique_ptr<SharedListener>(
      new SharedListener(listener, endedFd, std::move(clock), std::move(sink)));
}

SharedListener::Failure SharedListener::classify(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:  // the peer went away while queued
      return Failure::RetryNow;
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    // Out of memory for a new socket, and the network errors the kernel may report for a
    // connection still queued: none of them means the listener itself is broken.
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return Failure::Temporary;
    default:
      return Failure::Permanent;
  }
}

Error SharedListener::acceptError(int err) const {
  return Error(std::string(acceptErrorText(err).view()), err);
}

SharedListener::AcceptErrorText SharedListener::acceptErrorText(int err) const noexcept {
  AcceptErrorText text;
  text.put("accept tcp ");
  text.put(std::string_view(listener_.address).substr(0, net::kPeerAddressTextMax));
  text.put(": ");
  text.put(net::syscallText("accept4", err).view());
  return text;
}

void SharedListener::end(Error why) {
  std::lock_guard lock(mutex_);
  if (error_) return;
  error_.emplace(std::move(why));
  ended_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(endedFd_, &one, sizeof one);
}

void SharedListener::release() {
  std::lock_guard lock(mutex_);
  ++releasedLoops_;
  released_.notify_all();
}

Error SharedListener::finish(unsigned loops) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return releasedLoops_ == loops; });
  ::close(listener_.fd);
  return *error_;
}

Result<void> ListenerWatch::start(int epollFd) {
  epollFd_ = epollFd;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &endTag_;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, shared_.endedFd_, &event) != 0 || !watchListener()) {
    return std::unexpected(net::syscallError("epoll_ctl", errno));
  }
  return {};
}

bool ListenerWatch::watchListener() {
  // Each wake-up goes to one of the loops waiting.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listenerTag_;
  listening_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, shared_.listener_.fd, &event) == 0;
  return listening_;
}

void ListenerWatch::pause(std::int64_t untilMs) {
  if (listening_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, shared_.listener_.fd, nullptr);
  listening_ = false;
  resumesAt_ = untilMs;
}

void ListenerWatch::stop() {
  pause(-1);
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, shared_.endedFd_, nullptr);
}

std::optional<Accepted> ListenerWatch::ready() {
  // Once accepting has ended, the wake-up of the end lets go of the listener.
  if (shared_.ended()) return std::nullopt;
  AcceptBackoff& backoff = shared_.backoff_;
  // Read before the call: a success resets the wait only if no failure came during the call.
  const AcceptBackoff::Ticket ticket = backoff.ticket();
  if (const std::int64_t until = backoff.pausedUntil(); backoff.now() < until) {
    pause(until);
    return std::nullopt;
  }
  for (;;) {
    Accepted accepted{};
    socklen_t length = sizeof accepted.peer;
    accepted.fd = ::accept4(shared_.listener_.fd, reinterpret_cast<sockaddr*>(&accepted.peer),
                            &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted.fd >= 0) {
      backoff.succeeded(ticket);
      return accepted;
    }
    const int err = errno;
    if (err == EAGAIN) return std::nullopt;
    switch (SharedListener::classify(err)) {
      case SharedListener::Failure::RetryNow:
        continue;
      case SharedListener::Failure::Temporary:
        pause(backoff.failed(shared_.acceptErrorText(err).view()));
        return std::nullopt;
      case SharedListener::Failure::Permanent:
        shared_.end(shared_.acceptError(err));
        return std::nullopt;
    }
  }
}

unsigned ListenerWatch::queued() const {
  // For a listening socket the kernel gives the accept queue's length as tcpi_unacked.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(shared_.listener_.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_unacked;
}

std::optional<Accepted> ListenerWatch::resumeIfDue(std::int64_t nowMs) {
  if (resumesAt_ < 0 || nowMs < resumesAt_) return std::nullopt;
  resumesAt_ = -1;
  if (!watchListener()) {
    const Error cause = net::syscallError("epoll_ctl", errno);
    shared_.end(Error("resume accepting: " + cause.text(), cause));
    return std::nullopt;
  }
  // A listener added back while connections are queued is not reported ready by itself.
  return ready();
}

}  // namespace heartbeat::http
