// The HTTP server object: worker event loops that accept on the one listener and serve.
#include "server/http/http_server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "server/net/syscall_error.hpp"

namespace heartbeat::http {
namespace {

// The processors the process may run on (its affinity, as taskset or a cgroup sets it).
unsigned usableCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Why serving could not start: the loops' set-up failed, for instance for want of descriptors.
Error startFailure(const Error& cause) { return Error("start event loop: " + cause.text(), cause); }

// How many of `wanted` loops the free descriptors take while one is left for a connection: each
// loop holds an epoll set, and loops that took the last descriptors would accept nothing ever.
// Fails when there is no room for one loop and one connection. Runs before any thread exists.
Result<unsigned> loopsWithRoom(unsigned wanted, int anyFd) {
  std::vector<int> free;
  int err = 0;
  while (free.size() <= wanted) {
    const int fd = ::fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      break;
    }
    free.push_back(fd);
  }
  for (const int fd : free) ::close(fd);
  if (free.size() < 2) return std::unexpected(net::syscallError("fcntl", err));
  return std::min<unsigned>(wanted, static_cast<unsigned>(free.size() - 1));
}

}  // namespace

Result<void> startDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(net::syscallError("pthread_create", failure.code().value()));
  }
  return {};
}

Error HttpServer::serve(const net::Listener& listener, const std::function<void()>& serving) {
  auto shared = SharedListener::open(listener);
  if (!shared) return startFailure(shared.error());
  listener_ = std::move(*shared);
  const Result<unsigned> loops = loopsWithRoom(usableCpuCount(), listener.fd);
  if (!loops) return startFailure(loops.error());
  const unsigned count = *loops;
  for (unsigned i = 0; i < count; ++i) {
    auto worker = Worker::create(handler_, *listener_, workers_);
    if (!worker) return startFailure(worker.error());
    workers_.push_back(std::move(*worker));
  }
  for (unsigned i = 1; i < count; ++i) {
    Worker* worker = workers_[i].get();
    if (const Result<void> started = startThread_([worker] { worker->run(); }); !started) {
      listener_->end(startFailure(started.error()));
      return listener_->finish(i - 1);
    }
  }
  if (serving) serving();
  workers_[0]->runUntilAcceptingEnds();
  return listener_->finish(count - 1);
}

}  // namespace heartbeat::http
