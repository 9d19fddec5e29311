// Preloaded into the service: its first FAILED_WAITS calls of epoll_wait fail with the errno
// number WAIT_ERRNO gives; the later ones wait as usual.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

long variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : 0;
}

}  // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
  using EpollWait = int (*)(int, epoll_event*, int, int);
  static const auto next = reinterpret_cast<EpollWait>(dlsym(RTLD_NEXT, "epoll_wait"));
  static std::atomic<long> failuresLeft{variable("FAILED_WAITS")};
  static const int failure = static_cast<int>(variable("WAIT_ERRNO"));
  if (failuresLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
    errno = failure;
    return -1;
  }
  return next(epfd, events, maxEvents, timeout);
}
