// The HTTP server object: worker event loops that accept on the one listener and serve.
#include "server/http/http_server.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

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

Error HttpServer::serve(const net::Listener& listener) {
  auto accept = AcceptLoop::open(listener);
  if (!accept) return startFailure(accept.error());
  accept_ = std::move(*accept);
  const unsigned count = usableCpuCount();
  for (unsigned i = 0; i < count; ++i) {
    auto worker = Worker::create(handler_, *accept_, workers_);
    if (!worker) return startFailure(worker.error());
    workers_.push_back(std::move(*worker));
  }
  for (unsigned i = 1; i < count; ++i) {
    if (const Result<void> started = workers_[i]->start(); !started) {
      return startFailure(started.error());
    }
  }
  workers_[0]->runUntilAcceptingEnds();
  return accept_->finish(count - 1);
}

}  // namespace heartbeat::http
