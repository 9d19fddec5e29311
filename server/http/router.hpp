// The request router: path patterns to handlers; a pattern ending in "/" matches every path below it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/request.hpp"

namespace heartbeat::http {

class Router {
 public:
  // Registers `handler` under `pattern` ("/" matches every path).
  void handle(std::string pattern, Handler handler);

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace heartbeat::http
