// Accepting on the one listener, shared by the worker loops: the backoff after temporary failures
// and the end of accepting after a permanent one.
#include "server/http/accept_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/clock_text.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::http {
namespace {

constexpr std::int64_t kFirstWaitMs = 5;
constexpr std::int64_t kLongestWaitMs = 1000;

std::string acceptErrorText(const net::Listener& listener, int err) {
  return "accept tcp " + listener.address + ": " + net::syscallError("accept4", err).text();
}

// "5ms" ... "640ms", "1s".
std::string durationText(std::int64_t waitMs) {
  if (waitMs % 1000 == 0) return std::to_string(waitMs / 1000) + "s";
  return std::to_string(waitMs) + "ms";
}

// The HTTP layer's own line: local date and time, then the message; not through the service's logger.
void writeAcceptErrorLine(const std::string& errorText, std::int64_t waitMs) {
  std::string line(currentSecondTexts().slashedLocal());
  line += " http: Accept error: ";
  line += errorText;
  line += "; retrying in ";
  line += durationText(waitMs);
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Result<std::unique_ptr<AcceptLoop>> AcceptLoop::open(const net::Listener& listener) {
  const int endedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (endedFd < 0) return std::unexpected(net::syscallError("eventfd", errno));
  return std::unique_ptr<AcceptLoop>(new AcceptLoop(listener, endedFd));
}

AcceptLoop::Failure AcceptLoop::classify(int err) {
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

std::int64_t AcceptLoop::failedForNow(int err, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  const std::int64_t until = pausedUntil_.load(std::memory_order_relaxed);
  if (nowMs < until) return until;  // another worker already started this wait
  const std::int64_t last = waitMs_.load(std::memory_order_relaxed);
  const std::int64_t wait = last == 0 ? kFirstWaitMs : std::min(last * 2, kLongestWaitMs);
  waitMs_.store(wait, std::memory_order_relaxed);
  writeAcceptErrorLine(acceptErrorText(listener_, err), wait);
  pausedUntil_.store(nowMs + wait, std::memory_order_release);
  return nowMs + wait;
}

void AcceptLoop::failedForGood(int err) {
  std::lock_guard lock(mutex_);
  if (error_) return;
  error_.emplace(acceptErrorText(listener_, err), err);
  ended_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(endedFd_, &one, sizeof one);
}

void AcceptLoop::release() {
  std::lock_guard lock(mutex_);
  ++releasedLoops_;
  released_.notify_all();
}

Error AcceptLoop::finish(unsigned loops) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return releasedLoops_ == loops; });
  ::close(listener_.fd);
  return *error_;
}

}  // namespace heartbeat::http
