// Preloaded into the service: the first wall-clock reading of the process, which its first log
// line takes just before it builds the line, refuses the calling thread's next allocation, as under
// an address-space limit: the memory the line's buffer grows by.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include "tests/faults/refused_memory.hpp"

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using ClockGettime = int (*)(clockid_t, timespec*);
  static const auto next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  static std::atomic<bool> refused{false};
  const int result = next(clock, now);
  if (clock == CLOCK_REALTIME && !refused.exchange(true, std::memory_order_relaxed)) {
    refusedAllocations = 1;
  }
  return result;
}
