// The HTTP server object: worker event loops that accept on the one listener and serve.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "server/http/accept_loop.hpp"
#include "server/http/router.hpp"
#include "server/http/worker.hpp"
#include "server/net/listener.hpp"

namespace heartbeat::http {

class HttpServer {
 public:
  // `handler` routes every request; it must be filled before serve is called.
  explicit HttpServer(const Router& handler) : handler_(handler) {}

  // Serves connections accepted on `listener`, with one worker loop per usable processor, the
  // calling thread's among them, until accepting fails for good; then closes the listener and
  // returns that error. Connections already accepted go on being served by the other loops.
  // Returns at once with the error when the loops cannot be set up.
  Error serve(const net::Listener& listener);

 private:
  const Router& handler_;
  std::unique_ptr<AcceptLoop> accept_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace heartbeat::http
