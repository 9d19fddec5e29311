// The HTTP server object: the accept loop with its backoff on temporary errors, and the worker loops.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "server/http/router.hpp"
#include "server/http/worker.hpp"
#include "server/net/listener.hpp"

namespace heartbeat::http {

class HttpServer {
 public:
  // `handler` routes every request; it must be filled before serve is called.
  explicit HttpServer(const Router& handler) : handler_(handler) {}

  // Accepts connections on `listener` and serves each on one of the worker loops, until accepting
  // fails for good; then closes the listener and returns that error. Connections already accepted
  // go on being served.
  Error serve(const net::Listener& listener);

 private:
  const Router& handler_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace heartbeat::http
