// The Server: the listener, the router and the HTTP server object of the heartbeat service.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "logging/level_logger.hpp"
#include "server/http/http_server.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"
#include "server/net/listener.hpp"

namespace heartbeat {

class Server;

// Opens the listener for `addr` ("host:port") at once; the server serves only once Run is called.
Result<std::unique_ptr<Server>> New(std::string_view addr, LevelLogger& logger);

class Server {
 public:
  // Serves until accepting fails for good, then logs why and returns. `serving` runs once serving
  // has begun (the event loops set up), never when it could not begin.
  void Run(const Context& parent, const std::function<void()>& serving);

 private:
  friend Result<std::unique_ptr<Server>> New(std::string_view addr, LevelLogger& logger);
  Server(net::Listener listener, LevelLogger& logger);

  void initMux();
  void heartbeatHandler(http::ResponseWriter& w, const http::Request& r);

  Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<http::HttpServer> httpSrv;
  net::Listener listener;
  http::Router handler;
  LevelLogger& logger;
};

}  // namespace heartbeat
