// Routing: the pattern table, the "*" and CONNECT rules, redirects to the clean path and their
// replies.
#include "server/http/router.hpp"

#include "server/http/path.hpp"

namespace heartbeat::http {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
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

// The redirect target as the Location field carries it: bytes from 0x80 on as "%xx".
std::string locationValue(std::string_view target) {
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      location.push_back(c);
      continue;
    }
    location.push_back('%');
    location.push_back(kLowerHex[byte >> 4]);
    location.push_back(kLowerHex[byte & 0xF]);
  }
  return location;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string redirectBody(std::string_view target) {
  std::string body = "<a href=\"";
  appendHtmlEscaped(body, target);
  body.append("\">Moved Permanently</a>.\n\n");
  return body;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), handler);
}

Route Router::route(const Request& request, std::string& redirectTarget) const {
  if (request.target == "*") return {RouteOutcome::StarRefused, {}};
  if (request.method != "CONNECT" && !isCleanPath(request.path)) {
    redirectTarget.assign(urlPrefix(request));
    appendEscapedPath(redirectTarget, cleanPath(percentDecode(request.path)));
    if (!request.query.empty()) {
      redirectTarget.push_back('?');
      redirectTarget.append(request.query);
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

void appendRouterReply(std::string& out, RouteOutcome outcome, std::string_view redirectTarget,
                       bool isGet, Response base) {
  if (outcome == RouteOutcome::Redirect) {
    const std::string location = locationValue(redirectTarget);
    const Field fields[] = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
    const std::string body = isGet ? redirectBody(redirectTarget) : std::string();
    base.status = 301;
    base.fields = std::span<const Field>(fields, isGet || base.headRequest ? 2 : 1);
    base.body = body;
    appendResponse(out, base);
    return;
  }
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
