// Preloaded into the service: once ACCEPTED_BEFORE_FAILURES connections have been accepted, the
// next FAILED_ACCEPTS calls of accept4 fail with EMFILE, as when the process is out of
// descriptors; from a thread's failed call to its next call, every allocation the thread makes
// fails, as under an address-space limit at the same time: the memory the report of the failure
// would take.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "tests/faults/refused_memory.hpp"

namespace {

long variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : 0;
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  static std::atomic<long> acceptsLeft{variable("ACCEPTED_BEFORE_FAILURES")};
  static std::atomic<long> failuresLeft{variable("FAILED_ACCEPTS")};
  refusedAllocations = 0;
  if (acceptsLeft.load(std::memory_order_relaxed) <= 0 &&
      failuresLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
    refusedAllocations = kEveryAllocation;
    errno = EMFILE;
    return -1;
  }
  const int accepted = next(fd, address, length, flags);
  if (accepted >= 0) acceptsLeft.fetch_sub(1, std::memory_order_relaxed);
  return accepted;
}
