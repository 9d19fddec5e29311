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

}  // namespace

Error HttpServer::serve(const net::Listener& listener) {
  accept_ = std::make_unique<AcceptLoop>(listener);
  const unsigned count = usableCpuCount();
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>(handler_, *accept_, workers_));
  }
  for (unsigned i = 1; i < count; ++i) workers_[i]->start();
  workers_[0]->runUntilAcceptingEnds();
  return accept_->finish(count - 1);
}

}  // namespace heartbeat::http
