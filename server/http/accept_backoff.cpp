// The wait after temporary accept failures, one for every loop: 5 ms doubling to 1 s over
// failures in a row, one line per wait, reset by a success that began after those failures.
#include "server/http/accept_backoff.hpp"

#include <algorithm>

#include "base/pieces.hpp"

namespace heartbeat::http {
namespace {

constexpr std::int64_t kFirstWaitMs = 5;
constexpr std::int64_t kLongestWaitMs = 1000;

constexpr std::string_view kLineStart = "http: Accept error: ";
constexpr std::string_view kBeforeWait = "; retrying in ";
// No wait's text is longer than "640ms".
static_assert(kLineStart.size() + AcceptBackoff::kErrorTextMax + kBeforeWait.size() + 5 <=
              AcceptBackoff::kLineMax);

using Line = Pieces<AcceptBackoff::kLineMax>;

// "5ms" ... "640ms", "1s".
void putDuration(Line& line, std::int64_t waitMs) {
  if (waitMs % 1000 == 0) {
    line.putDecimal(static_cast<std::uint64_t>(waitMs / 1000));
    line.put("s");
    return;
  }
  line.putDecimal(static_cast<std::uint64_t>(waitMs));
  line.put("ms");
}

}  // namespace

std::int64_t AcceptBackoff::failed(std::string_view error) noexcept {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  if (const std::int64_t until = pausedUntil_.load(std::memory_order_relaxed); now < until) {
    state_.fetch_add(kOneFailure, std::memory_order_acq_rel);
    return until;
  }
  // Successes may reset the wait meanwhile; the pause is in place before a loop can read the
  // failure's count, so a loop that sees the count also sees the pause.
  Ticket state = state_.load(std::memory_order_relaxed);
  std::int64_t wait = 0;
  do {
    const auto last = static_cast<std::int64_t>(state & kWaitMask);
    wait = last == 0 ? kFirstWaitMs : std::min(last * 2, kLongestWaitMs);
    pausedUntil_.store(now + wait, std::memory_order_release);
  } while (!state_.compare_exchange_weak(
      state, (state & ~kWaitMask) + kOneFailure + static_cast<Ticket>(wait),
      std::memory_order_acq_rel, std::memory_order_relaxed));
  // Made without allocating: descriptors and memory often run short together.
  Line line;
  line.put(kLineStart);
  line.put(error.substr(0, kErrorTextMax));
  line.put(kBeforeWait);
  putDuration(line, wait);
  sink_(line.view());
  return now + wait;
}

}  // namespace heartbeat::http
