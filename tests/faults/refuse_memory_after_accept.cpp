// Preloaded into the service: after each of its first REFUSED_ACCEPTS accepted connections, the
// next allocation the accepting thread makes fails, as under an address-space limit: the memory
// for serving that connection.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "tests/faults/refused_memory.hpp"

namespace {

long refusedAccepts() {
  const char* value = std::getenv("REFUSED_ACCEPTS");
  return value != nullptr ? std::atol(value) : 0;
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  static std::atomic<long> refusalsLeft{refusedAccepts()};
  const int accepted = next(fd, address, length, flags);
  if (accepted >= 0 && refusalsLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
    refusedAllocations = 1;
  }
  return accepted;
}
