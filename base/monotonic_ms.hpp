// The monotonic clock in whole milliseconds, for the event loops' pauses and waits.
#pragma once

#include <cstdint>
#include <ctime>

namespace heartbeat {

inline std::int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace heartbeat
