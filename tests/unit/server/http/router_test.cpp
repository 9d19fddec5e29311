// Routing decisions, redirect targets and the router's own replies, byte for byte.
#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include "tests/session/mask_date.hpp"

namespace heartbeat::http {
namespace {

using testing::maskDate;

// Checks the router in two stages: route picks an outcome for a request, filling in a redirect
// target where one is due, and appendRouterReply writes the reply for an outcome with no handler.
// Requests come from requestFor, which splits a raw target into path and query, and bracketPath
// marks the path's bounds in the redirect text so that one string comparison covers text and
// offsets. Each registered handler carries the address of its own counter, and that address tells
// which handler was chosen.
void countCall(void* self, ResponseWriter&, const Request&) { ++*static_cast<int*>(self); }

// A request as the parser hands it over: the path and query split off the target.
Request requestFor(std::string_view method, std::string_view target) {
  Request r;
  r.method = method;
  r.target = target;
  std::string_view beforeQuery = target;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    beforeQuery = target.substr(0, q);
    r.query = target.substr(q + 1);
  }
  r.path = beforeQuery;
  if (!target.starts_with('/')) {
    const auto authority = target.find("//");
    const auto slash =
        authority == std::string_view::npos ? authority : beforeQuery.find('/', authority + 2);
    r.path = slash == std::string_view::npos ? std::string_view{} : beforeQuery.substr(slash);
  }
  return r;
}

// The target's text with its path (still to be escaped) in brackets; empty when none was made.
std::string bracketPath(const RedirectTarget& t) {
  // An empty text gives "" and not "[]", so rows that expect no redirect can simply state "".
  if (t.text.empty()) return {};
  return t.text.substr(0, t.pathBegin) + "[" + t.text.substr(t.pathBegin, t.pathEnd - t.pathBegin) +
         "]" + t.text.substr(t.pathEnd);
}

TEST(RouterTest, DecidesWhoAnswers) {
  int rootCalls = 0;
  int apiCalls = 0;
  int exactCalls = 0;
  Router router;
  router.handle("/", {countCall, &rootCalls});
  router.handle("/api/", {countCall, &apiCalls});
  router.handle("/exact", {countCall, &exactCalls});

  struct Case {
    std::string_view method;
    std::string_view target;
    RouteOutcome outcome;
    std::string_view redirect;  // the target of a redirect: its path in brackets
    // Null where no handler may be returned, as for redirects and refusals.
    int* calls;                 // the handler found
  };
  // Dot segments and doubled slashes are judged on the decoded path: "/%2e%2e/%3F" becomes "/../?"
  // and then "/?", whose question mark belongs to the path and so stands inside the brackets. A
  // CONNECT for "host:443" has an empty path, which not even "/" matches.
  const Case cases[] = {
      {"GET", "/", RouteOutcome::Handler, "", &rootCalls},
      {"GET", "/health?x=1", RouteOutcome::Handler, "", &rootCalls},
      {"GET", "/a%20b", RouteOutcome::Handler, "", &rootCalls},
      {"GET", "/api/v1", RouteOutcome::Handler, "", &apiCalls},    // longest pattern wins
      {"GET", "/%61pi/v1", RouteOutcome::Handler, "", &apiCalls},  // matched once decoded
      {"GET", "/exact", RouteOutcome::Handler, "", &exactCalls},
      {"GET", "/exact/more", RouteOutcome::Handler, "", &rootCalls},  // no "/": exact only
      {"GET", "/a/../b", RouteOutcome::Redirect, "[/b]", nullptr},
      {"GET", "//x", RouteOutcome::Redirect, "[/x]", nullptr},
      {"GET", "/a/./b/", RouteOutcome::Redirect, "[/a/b/]", nullptr},
      {"GET", "/../", RouteOutcome::Redirect, "[/]", nullptr},
      {"GET", "/a/../b?x=1&y", RouteOutcome::Redirect, "[/b]?x=1&y", nullptr},
      {"GET", "/a/..?", RouteOutcome::Redirect, "[/]", nullptr},  // an empty query is not kept
      {"GET", "/x y/../%c3%a9 z?q=\xc3\xa9", RouteOutcome::Redirect, "[/\xc3\xa9 z]?q=\xc3\xa9",
       nullptr},
      {"GET", "/%2e%2e/%3F", RouteOutcome::Redirect, "[/?]", nullptr},
      {"GET", "http://host:8/a//b?q", RouteOutcome::Redirect, "http://host:8[/a/b]?q", nullptr},
      {"GET", "http://host", RouteOutcome::Redirect, "http://host[/]", nullptr},
      {"GET", "http://host?q", RouteOutcome::Redirect, "http://host[/]?q", nullptr},
      {"GET", "http://host/ok", RouteOutcome::Handler, "", &rootCalls},
      {"CONNECT", "host:443", RouteOutcome::NotFound, "", nullptr},
      {"CONNECT", "/a/../b", RouteOutcome::Handler, "", &rootCalls},  // raw path, no redirect
      {"GET", "*", RouteOutcome::StarRefused, "", nullptr},
      {"PRI", "*", RouteOutcome::StarRefused, "", nullptr},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a target left by an earlier row cannot pass for this one's.
    RedirectTarget redirect;
    const Route route = router.route(requestFor(c.method, c.target), redirect);
    EXPECT_EQ(route.outcome, c.outcome) << c.method << " " << c.target;
    EXPECT_EQ(bracketPath(redirect), c.redirect) << c.target;
    // Compares addresses, not counts: route returns the handler for the caller to run.
    EXPECT_EQ(route.handler.self, c.calls) << c.target;
  }
}

TEST(RouterTest, AnEmptyTableFindsNothing) {
  RedirectTarget redirect;
  EXPECT_EQ(Router().route(requestFor("GET", "/"), redirect).outcome, RouteOutcome::NotFound);
}

TEST(RouterTest, AnEmptyPatternMatchesNothing) {
  int calls = 0;
  Router router;
  router.handle("", {countCall, &calls});
  RedirectTarget redirect;
  EXPECT_EQ(router.route(requestFor("GET", "/"), redirect).outcome, RouteOutcome::NotFound);
  // Not even the empty path of an authority-form CONNECT.
  EXPECT_EQ(router.route(requestFor("CONNECT", "h:443"), redirect).outcome, RouteOutcome::NotFound);
  // Routing by itself must not run a handler either.
  EXPECT_EQ(calls, 0);
}

TEST(RouterTest, OnlyTheStarRefusalFromVersion11OnCloses) {
  // No version is set here, so the first check rests on the default minor version of Request.
  Request r = requestFor("GET", "*");
  EXPECT_TRUE(routerReplyCloses(RouteOutcome::StarRefused, r));
  r.versionMinor = 0;
  EXPECT_FALSE(routerReplyCloses(RouteOutcome::StarRefused, r));
  EXPECT_FALSE(routerReplyCloses(RouteOutcome::Redirect, requestFor("GET", "/a/../b")));
}

TEST(RouterTest, RepliesByteForByte) {
  struct Case {
    RouteOutcome outcome;
    // Supplies what the outcome does not decide: the HTTP version, whether it answers a HEAD, and
    // the Connection field.
    Response base;
    std::string_view expected;
  };
  // The 404 body is 19 bytes with its newline. The HTTP/1.0 HEAD reply carries no Content-Length.
  const Case cases[] = {
      {RouteOutcome::NotFound,
       {},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n"},
      {RouteOutcome::StarRefused,
       {.connection = ConnectionField::Close},
       "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {RouteOutcome::StarRefused,
       {.http10 = true, .headRequest = true},
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendRouterReply(out, c.outcome, c.base);
    // The date changes from run to run, so it is masked before the exact comparison.
    EXPECT_EQ(maskDate(out), c.expected);
  }
}

}  // namespace
}  // namespace heartbeat::http
