// The HTTP server object: worker event loops that accept on the one listener and serve.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "server/http/router.hpp"
#include "server/http/shared_listener.hpp"
#include "server/http/worker.hpp"
#include "server/net/listener.hpp"

namespace heartbeat::http {

// Runs `body` on a thread of its own for the rest of the process; fails when no thread can be
// started.
using ThreadStarter = std::function<Result<void>(std::function<void()> body)>;
Result<void> startDetachedThread(std::function<void()> body);

class HttpServer {
 public:
  // `handler` routes every request; it must be filled before serve is called. The loops other
  // than the calling thread's run on threads from `startThread`.
  explicit HttpServer(const Router& handler, ThreadStarter startThread = startDetachedThread)
      : handler_(handler), startThread_(std::move(startThread)) {}

  // Serves connections accepted on `listener`, with one worker loop per usable processor (fewer
  // when they would take the last free descriptors), the calling thread's among them, until
  // accepting fails for good; then closes the listener and
  // returns that error. Connections already accepted go on being served by the other loops.
  // Returns with the error when the loops cannot be set up; when a loop's thread cannot be
  // started, the loops started before it stop accepting and the listener is closed first.
  // `serving` runs once, when every loop is set up and its thread started, just before the calling
  // thread's loop begins; never when the set-up fails.
  Error serve(const net::Listener& listener, const std::function<void()>& serving = {});

 private:
  const Router& handler_;
  ThreadStarter startThread_;
  std::unique_ptr<SharedListener> listener_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace heartbeat::http
