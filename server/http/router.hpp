// The request router: path patterns to handlers; a pattern ending in "/" matches every path below
// it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/redirect_reply.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace heartbeat::http {

// Who answers a request, as the router decides.
enum class RouteOutcome : unsigned char {
  Handler,      // the handler found for the path
  Redirect,     // 301 to the request's URL with its path cleaned
  NotFound,     // 404: no pattern matches (an authority-form CONNECT among them)
  StarRefused,  // 400: the target "*" outside OPTIONS
};

struct Route {
  RouteOutcome outcome = RouteOutcome::NotFound;
  Handler handler;  // set for RouteOutcome::Handler
};

class Router {
 public:
  // Registers `handler` under `pattern` ("/" matches every path).
  void handle(std::string pattern, Handler handler);

  // Routes `request`: "*" is refused, CONNECT goes by its raw path, every other request by its
  // cleaned path, or to a redirect when cleaning changed it; a redirect's target (the only
  // allocation) is written to `redirect`.
  Route route(const Request& request, RedirectTarget& redirect) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Whether the router's own reply closes the connection: the "*" refusal from version 1.1 on.
bool routerReplyCloses(RouteOutcome outcome, const Request& request);

// Appends the reply the router makes for `outcome`, NotFound or StarRefused (a redirect's is a
// RedirectReply). `base` gives the version, whether it answers HEAD and the Connection field.
void appendRouterReply(std::string& out, RouteOutcome outcome, Response base);

}  // namespace heartbeat::http
