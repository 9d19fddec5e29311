// The HTTP server object: worker event loops that accept on the one listener and serve.
#include "server/http/http_server.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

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

}  // namespace

Result<void> startDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(net::syscallError("pthread_create", failure.code().value()));
  }
  return {};
}

Error HttpServer::serve(const net::Listener& listener) {
  auto shared = SharedListener::open(listener);
  if (!shared) return startFailure(shared.error());
  listener_ = std::move(*shared);
  const unsigned count = usableCpuCount();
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
  workers_[0]->runUntilAcceptingEnds();
  return listener_->finish(count - 1);
}

}  // namespace heartbeat::http
