// The Server: opening the listener, registering the heartbeat handler, serving, and the handler.
#include "server/server.hpp"

#include <utility>

#include "logging/format.hpp"
#include "server/net/host_port.hpp"

namespace heartbeat {

// Opens the listener before building a Server, so a bad address comes back as an error and no
// half-made Server exists. Run then registers the route and blocks while requests reach
// heartbeatHandler.
Result<std::unique_ptr<Server>> New(std::string_view addr, LevelLogger& logger) {
  auto listener = net::listenTcp(addr);
  if (!listener) {
    return std::unexpected(
        errorf("failed to setup listener on addr %q: %w", {addr, listener.error()}));
  }
  // The constructor is private and New is its friend, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(*listener), logger));
}

Server::Server(net::Listener listener, LevelLogger& logger)
    : ctx(Context::background()),
      httpSrv(std::make_unique<http::HttpServer>(handler)),
      listener(std::move(listener)),
      logger(logger) {}

void Server::Run(const Context& parent, const std::function<void()>& serving) {
  std::tie(ctx, cancel) = Context::withCancel(parent);
  // The route has to be registered before serve, which does not return while the server is
  // serving.
  initMux();
  const Error err = httpSrv->serve(listener, serving);
  logger.logAt(kLevelError, "Failed to serve HTTP server: %s", err.text());
}

void Server::initMux() {
  // The lambda captures nothing and gets the Server back from the raw this pointer, so the Server
  // must stay at one address while the router can call it.
  handler.handle("/",
                 http::Handler{[](void* self, http::ResponseWriter& w, const http::Request& r) {
                                 static_cast<Server*>(self)->heartbeatHandler(w, r);
                               },
                               this});
}

void Server::heartbeatHandler(http::ResponseWriter& w, const http::Request& r) {
  const auto split = net::splitHostPort(r.remoteAddr);
  if (!split) {
    logger.logAt(kLevelWarning, "Unexpected remote address %s: %q", r.remoteAddr,
                 split.error().text());
  } else {
    const std::string_view remoteHost = split->host;
    logger.logAt(kLevelInfo, "Received a heartbeat query from %s", remoteHost);
  }
  // Reached from both branches: an address that does not split changes the log line, not the
  // reply.
  w.writeHeader(204);
}

}  // namespace heartbeat
