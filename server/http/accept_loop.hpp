// Accepting on the one listener, shared by the worker loops: the backoff after temporary failures
// and the end of accepting after a permanent one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "server/net/listener.hpp"

namespace heartbeat::http {

class AcceptLoop {
 public:
  // Fails when the descriptor that tells the loops accepting has ended cannot be made.
  static Result<std::unique_ptr<AcceptLoop>> open(const net::Listener& listener);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  int listenFd() const { return listener_.fd; }

  // How an accept4 failure is to be handled.
  enum class Failure { RetryNow, Temporary, Permanent };
  static Failure classify(int err);

  // A connection was accepted: the next temporary failure waits the shortest time again.
  void succeeded() {
    if (waitMs_.load(std::memory_order_relaxed) != 0) waitMs_.store(0, std::memory_order_relaxed);
  }
  // The monotonic time in ms until which no worker accepts; in the past while accepting goes on.
  std::int64_t pausedUntil() const { return pausedUntil_.load(std::memory_order_acquire); }
  // A temporary failure at `nowMs`: unless a wait is already running, writes the layer's line and
  // starts the next, longer wait. Returns when accepting resumes.
  std::int64_t failedForNow(int err, std::int64_t nowMs);
  // A permanent failure: accepting ends for every worker; the first failure's error is kept.
  void failedForGood(int err);

  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Readable once accepting has ended, to wake every loop.
  int endedFd() const { return endedFd_; }
  // A loop has ended: it no longer touches the listener.
  void release();
  // Once `loops` other loops have released the listener, closes it and returns why accepting
  // ended.
  Error finish(unsigned loops);

 private:
  AcceptLoop(const net::Listener& listener, int endedFd)
      : listener_(listener), endedFd_(endedFd) {}

  const net::Listener& listener_;
  std::atomic<std::int64_t> waitMs_{0};
  std::atomic<std::int64_t> pausedUntil_{0};
  std::atomic<bool> ended_{false};
  int endedFd_;
  std::mutex mutex_;  // guards the rare paths: starting a wait, ending
  std::condition_variable released_;
  unsigned releasedLoops_ = 0;
  std::optional<Error> error_;
};

}  // namespace heartbeat::http
