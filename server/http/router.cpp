// Routing: the pattern table, the "*" and CONNECT rules, redirects to the clean path, and the
// router's replies but the redirect's.
#include "server/http/router.hpp"

#include "server/http/path.hpp"

namespace heartbeat::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";

// Whether `pattern` matches the decoded form of `escapedPath`; an empty path matches nothing.
bool matches(std::string_view pattern, std::string_view escapedPath) {
  if (pattern.empty()) return false;
  DecodedBytes bytes(escapedPath);
  char c;
  for (char expected : pattern) {
    if (!bytes.next(c) || c != expected) return false;
  }
  return pattern.ends_with('/') || !bytes.next(c);
}

// The scheme and authority in front of the path of an absolute-form target; empty otherwise.
std::string_view urlPrefix(const Request& request) {
  const std::string_view beforeQuery = request.target.substr(0, request.target.find('?'));
  if (!beforeQuery.ends_with(request.path)) return {};
  return beforeQuery.substr(0, beforeQuery.size() - request.path.size());
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), handler);
}

Route Router::route(const Request& request, RedirectTarget& redirect) const {
  if (request.target == "*") return {RouteOutcome::StarRefused, {}};
  if (request.method != "CONNECT" && !isCleanPath(request.path)) {
    redirect.text.assign(urlPrefix(request));
    redirect.pathBegin = redirect.text.size();
    redirect.text.append(cleanPath(percentDecode(request.path)));
    redirect.pathEnd = redirect.text.size();
    if (!request.query.empty()) {
      redirect.text.push_back('?');
      redirect.text.append(request.query);
    }
    return {RouteOutcome::Redirect, {}};
  }
  const std::pair<std::string, Handler>* best = nullptr;
  for (const auto& entry : routes_) {
    if (matches(entry.first, request.path) && (!best || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (!best) return {RouteOutcome::NotFound, {}};
  return {RouteOutcome::Handler, best->second};
}

bool routerReplyCloses(RouteOutcome outcome, const Request& request) {
  return outcome == RouteOutcome::StarRefused && !request.isVersion10();
}

void appendRouterReply(std::string& out, RouteOutcome outcome, Response base) {
  if (outcome == RouteOutcome::NotFound) {
    const Field fields[] = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"X-Content-Type-Options", "nosniff"}};
    base.status = 404;
    base.fields = fields;
    base.body = kNotFoundBody;
    appendResponse(out, base);
    return;
  }
  base.status = 400;
  appendResponse(out, base);
}

}  // namespace heartbeat::http
