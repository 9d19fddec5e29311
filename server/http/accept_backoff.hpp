// The wait after temporary accept failures, one for every loop: 5 ms doubling to 1 s over
// failures in a row, one line per wait, reset by a success that began after those failures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace heartbeat::http {

class AcceptBackoff {
 public:
  // Monotonic milliseconds. Neither it nor the sink may throw: a failure is reported when memory
  // may be short as well, and the loop that reports it goes on serving.
  using Clock = std::function<std::int64_t()>;
  // Takes the layer's line "http: Accept error: ...; retrying in 5ms", without date or line feed:
  // at most kLineMax bytes.
  using LineSink = std::function<void(std::string_view)>;
  // The longest error text a line holds whole; a longer one is cut short.
  static constexpr std::size_t kErrorTextMax = 192;
  static constexpr std::size_t kLineMax = 256;

  AcceptBackoff(Clock clock, LineSink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}
  AcceptBackoff(const AcceptBackoff&) = delete;
  AcceptBackoff& operator=(const AcceptBackoff&) = delete;

  std::int64_t now() const { return clock_(); }

  // What a loop reads just before it calls accept4, and hands to succeeded() after it: the count
  // of failures so far and the wait they have reached.
  using Ticket = std::uint64_t;
  Ticket ticket() const { return state_.load(std::memory_order_acquire); }

  // A call that began at `before` accepted a connection: the next failure waits the shortest time
  // again, unless a failure came after `before`, since the success does not follow that one.
  void succeeded(Ticket before) {
    if ((before & kWaitMask) == 0) return;  // nothing to reset
    state_.compare_exchange_strong(before, before & ~kWaitMask, std::memory_order_acq_rel,
                                   std::memory_order_relaxed);
  }

  // Until when no loop accepts; in the past while accepting goes on.
  std::int64_t pausedUntil() const { return pausedUntil_.load(std::memory_order_acquire); }

  // A temporary failure whose error reads `error`: starts the next wait and writes its line, unless
  // the failure falls in a wait already running, whose line stands for it too. Returns when
  // accepting resumes. Allocates nothing.
  std::int64_t failed(std::string_view error) noexcept;

 private:
  // The state packs the count of failures (upper bits) with the wait in ms they reached (lower
  // bits), so that a success can reset the wait only while no failure has come since its call.
  static constexpr Ticket kWaitMask = 0xffff;
  static constexpr Ticket kOneFailure = kWaitMask + 1;

  Clock clock_;
  LineSink sink_;
  std::atomic<Ticket> state_{0};
  std::atomic<std::int64_t> pausedUntil_{0};
  std::mutex mutex_;  // one failure at a time, so that each wait has one line
};

}  // namespace heartbeat::http
