// A connection's byte streams in, the exact bytes and the next action out, rule by rule.
#include "server/http/session.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/session/fake_connection.hpp"
#include "tests/session/mask_date.hpp"

namespace heartbeat::http {
namespace {

using testing::FakeConnection;
using testing::maskDate;

// Passed as the peer address wherever a test does not look at it; HandlerSeesThePeerAddress uses a
// different one.
constexpr std::string_view kPeer = "127.0.0.1:5000";
// The reply to an HTTP/1.1 request that CountingHandler answered and after which the connection
// stays open. Replies are compared as whole strings, so field order counts, and `<date>` is the
// mark maskDate leaves. There is no Content-Length, since a 204 carries no body.
constexpr std::string_view k204 = "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
// As k204, for a connection that ends after the reply. Replies to HTTP/1.0 requests are spelled
// out in their cases, because their status line and Connection field differ.
constexpr std::string_view k204Close =
    "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n";
// Begins with the line break that ends the status line and finishes with the empty line before the
// body. With neither Date nor Content-Length here, it is the close that tells the peer where the
// body ends.
constexpr std::string_view kPlainFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Builds the reply sent when a request is refused before routing. Status and body are separate
// because they can differ: the gzip case has "501 Not Implemented" above the body "Unsupported
// transfer encoding".
std::string early(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + std::string(kPlainFields) + std::string(body);
}
// The reason goes into both the status line and the body: early400("malformed Host header") gives
// "400 Bad Request: malformed Host header" twice.
std::string early400(std::string_view reason) {
  const std::string status = "400 Bad Request: " + std::string(reason);
  return early(status, status);
}

// Answers 204 as the heartbeat handler does, and counts the requests that reach it.
struct CountingHandler {
  // Zero after a run means that the session answered or refused each request itself, without
  // calling the handler.
  int calls = 0;
  // An owned copy, so a test can still read it after the request is gone.
  std::string lastRemoteAddr;
  // Static with an untyped `self` because a route is registered as a function and context pointer
  // pair, `{CountingHandler::serve, &handler}`. The context must point to a CountingHandler that
  // lives as long as requests are fed.
  static void serve(void* self, ResponseWriter& w, const Request& r) {
    auto* handler = static_cast<CountingHandler*>(self);
    ++handler->calls;
    handler->lastRemoteAddr = r.remoteAddr;
    // Sets a status only and leaves any request body unread, which is what makes the session deal
    // with the remaining bytes in the drain and pause tests.
    w.writeHeader(204);
  }
};

// One scripted connection and what must come of it. The cases fill it by position, so one that
// sets nextByteByByte has to write out peerCloses as `false` first, and the rest may stop at
// handlerCalls.
struct Case {
  std::string_view name;
  std::vector<std::string> chunks;  // as received; each may be split further
  std::string expected;             // every response, Date masked
  // Compared once, after the last chunk and after the peer's close if there is one; what the
  // session asked for in between is not checked.
  Next next;
  int handlerCalls;
  bool peerCloses = false;  // the peer closes after the last chunk
  // What follows when every byte comes on its own, where that differs: a connection that closes
  // waits out the closing pause when the request's body is not all there yet.
  std::optional<Next> nextByteByByte = {};
};

// What a run really produced, field for field comparable with Case; `out` is masked already.
struct Outcome {
  std::string out;
  Next next;
  int handlerCalls;
};

// Runs `c` with its chunks as given, or with every byte received on its own.
Outcome run(const Case& c, bool byteByByte) {
  // Handler, router and connection are new for each run, so no count or connection state passes
  // from one case to the next. The handler is declared first because the route keeps its address
  // while the connection is in use.
  CountingHandler handler;
  Router router;
  router.handle("/", {CountingHandler::serve, &handler});
  FakeConnection connection(router, kPeer);
  for (const std::string& chunk : c.chunks) {
    if (!byteByByte) {
      connection.receive(chunk);
      continue;
    }
    // The view covers the loop's own copy of one byte, so it is valid for this call only.
    for (char byte : chunk) connection.receive(std::string_view(&byte, 1));
  }
  // Comes after all the chunks, so the peer can close in mid-head or mid-body with everything
  // before it already received.
  if (c.peerCloses) connection.peerCloses();
  // These three checks hold for every case in both ways of feeding. They are EXPECT and not ASSERT
  // because a fatal assertion cannot be used in a function that returns a value; a failed one
  // still lets the caller compare the outcome.
  EXPECT_FALSE(connection.overConsumed()) << c.name;
  EXPECT_FALSE(connection.stalled()) << c.name;
  EXPECT_EQ(connection.emptyPieces(), 0) << c.name;
  return {maskDate(connection.out()), connection.next(), handler.calls};
}

// `head` (its fields so far) with a chunked body of `wireSize` bytes, framing included: one chunk
// and the last.
std::string chunkedRequest(std::string_view head, std::size_t wireSize) {
  // The size line's own length depends on the data size and the other way round, so digit counts
  // are tried from 1 until the two agree. For 4,096: one digit leaves 4,086 (ff6, three digits),
  // two leave 4,085 (ff5), three leave 4,084 (ff4), which fits.
  for (std::size_t digits = 1;; ++digits) {
    // The framing besides the digits is 2 + 2 + 5 = 9 bytes. `wireSize` has to be a size that one
    // chunk can reach: 26 is none, since 16 data bytes need two digits and 15 need only one.
    const std::size_t dataSize =
        wireSize - digits - 9;  // "\r\n" after the size and the data, "0\r\n\r\n"
    // Sixteen hex digits of a 64-bit size and the terminating null fit with room to spare.
    char size[20];
    // snprintf returns the number of characters without the terminating null, here the digits the
    // size really takes.
    if (std::snprintf(size, sizeof size, "%zx", dataSize) != static_cast<int>(digits)) continue;
    return std::string(head) + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
           std::string(dataSize, 'a') + "\r\n0\r\n\r\n";
  }
}

// Runs each case with its chunks whole and, if `alsoByteByByte`, again one byte at a time. The
// second pass is left out where the result rests on bytes arriving in the same read, or where the
// input is very large.
void expectCases(const std::vector<Case>& cases, bool alsoByteByByte) {
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      if (byteByByte && !alsoByteByByte) continue;
      const Outcome outcome = run(c, byteByByte);
      // Says which case and which way of feeding failed, as all cases of a test share these
      // assertions.
      const std::string where = std::string(c.name) + (byteByByte ? " (byte by byte)" : "");
      EXPECT_EQ(outcome.out, c.expected) << where;
      // Only the next action may differ between the two ways of feeding; the reply bytes and the
      // handler calls must be the same. Without a separate value, `next` holds for both.
      EXPECT_EQ(outcome.next, byteByByte ? c.nextByteByByte.value_or(c.next) : c.next) << where;
      EXPECT_EQ(outcome.handlerCalls, c.handlerCalls) << where;
    }
  }
}

// An HTTP/1.1 connection stays open unless a Connection field lists `close`, in any letter case
// and anywhere in a comma list. An HTTP/1.0 one closes unless its first Connection field asks for
// keep-alive, and then the reply says keep-alive too.
TEST(SessionTest, HandlerAnswersWithKeepAlive) {
  // In the pipelined case the fourth request has no Host and would earn a 400, yet nothing is sent
  // for it: once a request closes the connection, the bytes behind it are not answered. An empty
  // Host value is accepted, and CONNECT needs no Host at all.
  expectCases(
      {
          {"GET /", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, std::string(k204), Next::Read, 1},
          {"several methods and paths",
           {"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", "PUT /a/b/ HTTP/1.1\r\nHost: x\r\n\r\n",
            "DELETE /x?y=1 HTTP/1.1\r\nHost: x\r\n\r\n", "BREW /pot HTTP/1.1\r\nHost:\r\n\r\n"},
           std::string(k204) + std::string(k204) + std::string(k204) + std::string(k204),
           Next::Read,
           4},
          {"HTTP/1.0 closes",
           {"GET / HTTP/1.0\r\n\r\n"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n",
           Next::Close,
           1},
          {"HTTP/1.0 keep-alive",
           {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
           Next::Read,
           1},
          {"HTTP/1.0 looks at the first Connection field only",
           {"GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n",
           Next::Close,
           1},
          {"Connection: close",
           {"GET / HTTP/1.1\r\nHost: x\r\nConnection: te ,\tCLOSE\r\n\r\n"},
           std::string(k204Close),
           Next::Close,
           1},
          {"HTTP/1.9 counts as 1.1",
           {"GET / HTTP/1.9\r\nHost: x\r\n\r\n"},
           std::string(k204),
           Next::Read,
           1},
          {"pipelined in one read, the last closing",
           {"GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /4 HTTP/1.1\r\n\r\n"},
           std::string(k204) + std::string(k204) + std::string(k204Close),
           Next::Close,
           3},
          {"CONNECT with a path reaches the handler",
           {"CONNECT /a/../b HTTP/1.1\r\n\r\n"},
           std::string(k204),
           Next::Read,
           1},
          {"a peer closing between requests gets nothing",
           {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           std::string(k204),
           Next::Close,
           1,
           true},
      },
      true);
}

TEST(SessionTest, HandlerSeesThePeerAddress) {
  CountingHandler handler;
  Router router;
  router.handle("/", {CountingHandler::serve, &handler});
  // An address other than kPeer, so a fixed value in the session could not pass by accident.
  FakeConnection connection(router, "[::1]:6000");
  connection.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(handler.lastRemoteAddr, "[::1]:6000");
}

// A handler's status goes out as three digits at most: below 0 as 0, above 999 as 999; a handler
// that sets none answers 200.
TEST(SessionTest, HandlerStatusIsBoundedAndDefaultsTo200) {
  // The status line keeps the space after the number even when the code has no reason phrase,
  // hence "HTTP/1.1 0 \r\n" for -1 and "HTTP/1.1 999 \r\n" for 1000.
  const struct {
    std::optional<int> written;
    std::string_view statusLine;
  } cases[] = {{-1, "HTTP/1.1 0 \r\n"},
               {1000, "HTTP/1.1 999 \r\n"},
               {70'000, "HTTP/1.1 999 \r\n"},
               {std::nullopt, "HTTP/1.1 200 OK\r\n"}};
  for (const auto& c : cases) {
    // A changeable copy, because the handler's context is a plain `void*` and the elements of
    // `cases` are const.
    std::optional<int> status = c.written;
    Router router;
    // The lambda captures nothing, so it converts to a function pointer; the status reaches it
    // through the context pointer instead.
    router.handle("/", {[](void* self, ResponseWriter& w, const Request&) {
                          // The condition tests whether the optional holds a value; with nullopt
                          // the handler returns without calling writeHeader.
                          if (const auto* written = static_cast<std::optional<int>*>(self);
                              *written) {
                            w.writeHeader(**written);
                          }
                        },
                        &status});
    FakeConnection connection(router, kPeer);
    connection.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only the start is compared, since the rest of the reply varies with the status. In the
    // failure message -2, which no case uses, stands for a handler that wrote none.
    EXPECT_TRUE(connection.out().starts_with(c.statusLine))
        << c.written.value_or(-2) << ": " << connection.out();
  }
}

// The line breaks tolerated after a POST are looked for in the bytes fed only, whatever follows
// them in memory.
TEST(SessionTest, SkipsOnlyTheLineBreaksFed) {
  // Drives Session directly, without FakeConnection, to control exactly which bytes each feed sees
  // and to read `consumed`.
  CountingHandler handler;
  Router router;
  router.handle("/", {CountingHandler::serve, &handler});
  Session session;
  std::string out;
  const std::string_view post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
  // Fatal on failure: the steps below make sense only if the POST and its one-byte body were taken
  // whole, so that the session is between requests.
  ASSERT_EQ(session.feed(router, kPeer, post, out).consumed, post.size());
  // Only the first CR is fed, but the LF that would complete the break lies right behind it in
  // memory. Code looking past the end of the view would find it and consume more than 1.
  const std::string_view breaks = "\r\n\r\n";
  const FeedResult result = session.feed(router, kPeer, breaks.substr(0, 1), out);
  EXPECT_EQ(result.consumed, 1u);
  EXPECT_EQ(result.next, Next::Read);
  // Both feeds write to the same string, so this also shows that the lone CR brought no second
  // reply.
  EXPECT_EQ(maskDate(out), k204);
}

// These requests are refused from their head alone, so the handler count is 0 except where a good
// request came first. A head still unfinished when the peer closes is answered with a 400 too, not
// dropped silently.
TEST(SessionTest, EarlyErrorRepliesClose) {
  // The 400 without a reason, for a request line or head that cannot be parsed; early400 covers
  // the faults that are named.
  const std::string plain400 = early("400 Bad Request", "400 Bad Request");
  // The status line and the body both carry the explanation, unlike the gzip reply.
  const std::string version505 =
      early("505 HTTP Version Not Supported: unsupported protocol version",
            "505 HTTP Version Not Supported: unsupported protocol version");
  expectCases(
      {
          {"malformed request line", {"GET /\r\n\r\n"}, plain400, Next::Close, 0},
          {"head cut short by the peer", {"GET / HTTP/1.1\r\nHo"}, plain400, Next::Close, 0, true},
          {"missing Host",
           {"GET / HTTP/1.1\r\n\r\n"},
           early400("missing required Host header"),
           Next::Close,
           0},
          {"two Host fields",
           {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"},
           early400("too many Host headers"),
           Next::Close,
           0},
          {"malformed Host",
           {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
           early400("malformed Host header"),
           Next::Close,
           0},
          {"invalid header name",
           {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n"},
           early400("invalid header name"),
           Next::Close,
           0},
          {"invalid header value",
           {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n"},
           early400("invalid header value"),
           Next::Close,
           0},
          // Its body follows: see EarlyErrorRepliesBeforeABodyEndInThePause.
          {"transfer coding gzip",
           {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"},
           early("501 Not Implemented", "Unsupported transfer encoding"),
           Next::ShutdownPause,
           0},
          {"HTTP/2.0 request line",
           {"GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
           version505,
           Next::Close,
           0},
          // Responses already due go out before the error reply.
          {"error after a good request",
           {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
           std::string(k204) + early400("missing required Host header"),
           Next::Close,
           1},
      },
      true);
}

// A rejected head that announces a body: the peer is still sending it (a proxy sends the whole
// request before it reads the reply), so the reply and the end of sending go out at once and the
// closing pause takes the body; a close at once would reset the peer into losing the reply.
TEST(SessionTest, EarlyErrorRepliesBeforeABodyEndInThePause) {
  // A body counts as announced by a non-zero Content-Length or by chunked coding, if the field
  // lines can be read at all. The first batch gives the same result byte by byte because its
  // bodies are incomplete, absent or unreadable when the reply is decided. The last case runs
  // unsplit only: fed singly, the head would end before "hello" had arrived, and the pause would
  // follow.
  expectCases(
      {
          {"invalid header value",
           {"POST / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nContent-Length: 5\r\n\r\nhel"},
           early400("invalid header value"),
           Next::ShutdownPause,
           0},
          {"missing Host, chunked",
           {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
           early400("missing required Host header"),
           Next::ShutdownPause,
           0},
          {"HTTP/2.0 request line",
           {"POST / HTTP/2.0\r\nHost: a\r\nContent-Length: 5\r\n\r\n"},
           early("505 HTTP Version Not Supported: unsupported protocol version",
                 "505 HTTP Version Not Supported: unsupported protocol version"),
           Next::ShutdownPause,
           0},
          {"different lengths",
           {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
           early("400 Bad Request", "400 Bad Request"),
           Next::ShutdownPause,
           0},
          {"a HEAD with a body",
           {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
           early("400 Bad Request", "400 Bad Request"),
           Next::ShutdownPause,
           0},
          {"a length of 0 announces nothing",
           {"POST / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nContent-Length: 0\r\n\r\n"},
           early400("invalid header value"),
           Next::Close,
           0},
          {"field lines that cannot be read announce nothing",
           {"POST / HTTP/1.1\r\nContent-Length: 5\r\nno colon\r\n\r\n"},
           early("400 Bad Request", "400 Bad Request"),
           Next::Close,
           0},
      },
      true);
  // Only a body that came whole with the head, in the same read, is known not to be coming.
  expectCases({{"the whole body came with the head",
                {"POST / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nContent-Length: 5\r\n\r\nhello"},
                early400("invalid header value"),
                Next::Close,
                0}},
              false);
}

TEST(SessionTest, HeadOverTheLimitShutsDownAfterThe431) {
  // An unfinished X value that the next line pads out; the limit must be larger than this prefix.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // Exactly kHeadLimit bytes and still no empty line, so the head cannot end within the limit.
  head.resize(kHeadLimit, 'a');
  // The 431 is an early reply as well, but it ends in the pause although the head never got as far
  // as announcing a body.
  const std::string reply =
      early("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  // Pins the total: 9 bytes for "HTTP/1.1 ", 35 for the status, 64 for the fields and 35 for the
  // body make 143. A slip in `early` or its fields would show here.
  ASSERT_EQ(reply.size(), 143u);
  // A head of the limit's size is served, and the limit counts each head of a connection afresh.
  std::string atLimit = head.substr(0, kHeadLimit - 4) + "\r\n\r\n";
  // In the pipelined case the first chunk holds one full head and 1,000 bytes of the next, more
  // than the limit in total. It passes only if the count starts again at each request.
  expectCases({{"431", {head.substr(0, 1000), head.substr(1000)}, reply, Next::ShutdownPause, 0},
               {"heads of the limit's size, pipelined",
                {atLimit + atLimit.substr(0, 1000), atLimit.substr(1000)},
                std::string(k204) + std::string(k204),
                Next::Read,
                2}},
              false);
}

TEST(SessionTest, ExpectOptionsAndTheStarTarget) {
  // 4,097 is 1001 in hex, the chunk size announced in the case that uses it.
  std::string longBody(4097, 'b');
  // Where OPTIONS * keeps the connection, the GET behind it must be served, which proves that the
  // body was consumed to its exact end; the handler count of 1 is that GET. For 4,096 wire bytes
  // chunkedRequest makes a chunk of 4,084 data bytes, and for 4,097 one of 4,085, so the two cases
  // sit on either side of the budget.
  expectCases(
      {
          {"Expect other than 100-continue",
           {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n"},
           "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
           Next::Close,
           0},
          {"Expect on HEAD at version 1.0",
           {"HEAD / HTTP/1.0\r\nExpect: x\r\n\r\n"},
           "HTTP/1.0 417 Expectation Failed\r\nDate: <date>\r\nConnection: close\r\n\r\n",
           Next::Close,
           0},
          {"100-continue with a body is answered unread and closes after the pause",
           {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"100-continue without a body is absent",
           {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"},
           std::string(k204),
           Next::Read,
           1},
          {"100-continue at version 1.0 is absent",
           {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
            "Content-Length: 2\r\n\r\nab"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
           Next::Read,
           1},
          {"OPTIONS * with a short body stays open",
           {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n" + std::string(k204),
           Next::Read,
           1},
          {"OPTIONS * with a body of exactly 4,096 stays open",
           {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
            std::string(4096, 'b') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n" + std::string(k204),
           Next::Read,
           1},
          {"OPTIONS * with a declared body over 4,096",
           {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n"},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           Next::ShutdownPause,
           0},
          {"OPTIONS * with a chunked body over 4,096",
           {"OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n",
            longBody},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           Next::ShutdownPause,
           0},
          // The budget of an OPTIONS * body is 4,096 bytes read, framing included.
          {"OPTIONS * with a chunked body of exactly 4,096 stays open",
           {chunkedRequest("OPTIONS * HTTP/1.1\r\nHost: x\r\n", 4096) +
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n" + std::string(k204),
           Next::Read,
           1},
          {"OPTIONS * with a chunked body one byte over 4,096",
           {chunkedRequest("OPTIONS * HTTP/1.1\r\nHost: x\r\n", 4097) +
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           Next::ShutdownPause,
           0},
          {"OPTIONS for a path is routed",
           {"OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n"},
           std::string(k204),
           Next::Read,
           1},
          {"star refused at version 1.1",
           {"GET * HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
           Next::Close,
           0},
          {"star refused at version 1.0 keeps alive",
           {"HEAD * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
           "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
           Next::Read,
           0},
          {"star refused at version 1.0 closes",
           {"GET * HTTP/1.0\r\n\r\n"},
           "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
           Next::Close,
           0},
          {"HTTP/2 preface",
           {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
           "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
           Next::Close,
           0},
          {"CONNECT in authority form",
           {"CONNECT host:443 HTTP/1.1\r\n\r\n"},
           "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
           "404 page not found\n",
           Next::Read,
           0},
      },
      true);
}

// The redirect's form depends on the method: GET gets type and HTML body, HEAD the type but
// neither body nor Content-Length, POST no type and an empty body. Whatever the method, the
// handler is not called, and the connection persists by the usual rules.
TEST(SessionTest, UncleanPathsRedirect) {
  // Stops before Content-Length and the empty line, so that GET can add a body and HEAD can end
  // the head at once.
  const std::string toB =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Location: /b\r\nDate: <date>\r\n";
  expectCases(
      {
          {"GET",
           {"GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"},
           toB + "Content-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n",
           Next::Read,
           0},
          {"HEAD", {"HEAD /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"}, toB + "\r\n", Next::Read, 0},
          {"POST",
           {"POST /a/../b HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\n"
           "Content-Length: 0\r\n\r\n",
           Next::Read,
           0},
          {"double slash",
           {"HEAD //x HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /x\r\nDate: <date>\r\n\r\n",
           Next::Read,
           0},
          {"dot segment and trailing slash",
           {"HEAD /a/./b/ HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /a/b/\r\nDate: <date>\r\n\r\n",
           Next::Read,
           0},
          {"dot-dot at the root",
           {"HEAD /../ HTTP/1.1\r\nHost: x\r\n\r\n"},
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /\r\nDate: <date>\r\n\r\n",
           Next::Read,
           0},
          {"an escaped clean path is served",
           {"GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n"},
           std::string(k204),
           Next::Read,
           1},
          {"absolute form",
           {"GET http://h:1/a/../b?q=1 HTTP/1.0\r\n\r\n"},
           "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: http://h:1/b?q=1\r\nDate: <date>\r\nContent-Length: 51\r\n\r\n"
           "<a href=\"http://h:1/b?q=1\">Moved Permanently</a>.\n\n",
           Next::Close,
           0},
          {"absolute form without a path",
           {"HEAD http://h HTTP/1.1\r\nHost: h\r\n\r\n"},
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: http://h/\r\nDate: <date>\r\n\r\n",
           Next::Read,
           0},
          {"a redirect waits for the body",
           {"POST /a/../b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"},
           "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\n"
           "Content-Length: 0\r\n\r\n",
           Next::Read,
           0},
      },
      true);
}

// A redirect to a long target goes out in pieces of about Session::kReplyPiece, each made once the
// one before was sent; the requests behind it wait for it, and nothing of it changes.
TEST(SessionTest, LongRedirectsGoOutInPieces) {
  // Each raw byte becomes three characters, and the escaped target appears in both Location and
  // the body: 2 × 900,000 characters, far more than one piece.
  const std::size_t size = 300'000;
  std::string escaped;
  for (std::size_t i = 0; i < size; ++i) escaped += "%FF";
  // The doubled slash is what makes the path unclean; the 0xFF bytes after it need escaping.
  const std::string target = "//" + std::string(size, '\xff');
  const std::string body = "<a href=\"/" + escaped + "\">Moved Permanently</a>.\n\n";
  // `connection` is either empty or a complete field line with its line break, since the "\r\n"
  // after it must be the one that ends the head.
  const auto redirect = [&](std::string_view connection) {
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /" +
           escaped + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(connection) + "\r\n" + body;
  };
  // Not a Case, because these runs also read the piece sizes and counts, which Outcome does not
  // carry.
  struct LongCase {
    const char* name;
    std::string request;
    bool peerCloses;
    std::string expected;
    Next next;
    int handlerCalls;
  };
  // The first case must hold back the 204 until the whole redirect is out. In the second, the
  // unfinished "GET / " behind a closing request brings no error reply. In the third, the peer
  // leaves after 2 of 5 body bytes, so the reply says close although the request did not ask for
  // it.
  const LongCase cases[] = {
      {"then a pipelined request",
       "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
       redirect("") + std::string(k204), Next::Read, 1},
      {"closing", "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET / ",
       false, redirect("Connection: close\r\n"), Next::Close, 0},
      {"the peer closing inside the body",
       "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", true,
       redirect("Connection: close\r\n"), Next::Close, 0},
  };
  for (const LongCase& c : cases) {
    CountingHandler handler;
    Router router;
    router.handle("/", {CountingHandler::serve, &handler});
    FakeConnection connection(router, kPeer);
    // The whole request arrives in one call, so the pieces counted below come from the reply and
    // not from split input.
    connection.receive(c.request);
    if (c.peerCloses) connection.peerCloses();
    EXPECT_EQ(maskDate(connection.out()), c.expected) << c.name;
    EXPECT_EQ(connection.next(), c.next) << c.name;
    EXPECT_EQ(handler.calls, c.handlerCalls) << c.name;
    // A piece may run somewhat past kReplyPiece, but by no more than 256 bytes.
    EXPECT_LE(connection.largestPiece(), Session::kReplyPiece + 256) << c.name;
    // The reply is about 1,800,000 bytes, so at least 1,800,000 / 70,000 = 25 pieces must follow
    // the first. Without this lower bound, the reply could be cut off or sent in one go without
    // these counts showing it.
    EXPECT_GE(connection.furtherPieces(), static_cast<int>(c.expected.size() / 70'000)) << c.name;
    EXPECT_EQ(connection.emptyPieces(), 0) << c.name;
  }
}

// The handler answers without reading, so the session has to find the end of the body before it
// can parse the next request. Whether the reply says close depends on how that ends, as the peer
// closing after 3 of 10 bytes shows; the reply therefore cannot go out before the drain is over.
TEST(SessionTest, UnreadBodiesAreDrainedWithinTheLimit) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Served only if the body before it was consumed to the byte; one too few or too many would
  // spoil its request line.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // After a POST at most four CR or LF characters are skipped, also across two reads. In the
  // fifth-break case the first "\r\n" ends the head, four more characters are skipped, and the
  // last LF starts the next request line, hence the 400.
  expectCases(
      {
          {"1,000-byte body, then a second request",
           {post + "Content-Length: 1000\r\n\r\n" + std::string(400, 'a'), std::string(600, 'a'),
            get},
           std::string(k204) + std::string(k204),
           Next::Read,
           2},
          {"chunked body within the limit",
           {chunked + "5\r\nhello\r\n0\r\n\r\n" + get},
           std::string(k204) + std::string(k204),
           Next::Read,
           2},
          {"broken chunked framing", {chunked + "zz\r\n"}, std::string(k204Close), Next::Close, 1},
          {"peer closes inside the body",
           {post + "Content-Length: 10\r\n\r\nabc"},
           std::string(k204Close),
           Next::Close,
           1,
           true},
          {"a connection closing anyway drains nothing",
           {post + "Connection: close\r\nContent-Length: 10\r\n\r\n"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"line breaks after a POST are skipped",
           {post + "Content-Length: 1\r\n\r\nx\r\n\r", "\n" + get},
           std::string(k204) + std::string(k204),
           Next::Read,
           2},
          {"a fifth line break is not",
           {post + "\r\n\r\n\r\n\n" + get},
           std::string(k204) + early("400 Bad Request", "400 Bad Request"),
           Next::Close,
           1},
          {"line breaks after a GET are not skipped",
           {get + "\r\n" + get},
           std::string(k204) + early("400 Bad Request", "400 Bad Request"),
           Next::Close,
           1},
          {"nor is a lone LF",
           {get + "\n" + get},
           std::string(k204) + early("400 Bad Request", "400 Bad Request"),
           Next::Close,
           1},
          {"nor one before a connection's first request",
           {"\n" + get},
           early("400 Bad Request", "400 Bad Request"),
           Next::Close,
           0},
      },
      true);
}

// A connection that closes after its reply takes the close at once when the request's body came
// with it; a body still on its way is read and dropped during the closing pause instead, so that
// the peer's further bytes meet no reset that could cost it the reply.
TEST(SessionTest, ClosingConnectionsPauseWhileTheBodyIsStillComing) {
  // Leaves the head open, so each case can add its own framing fields and body.
  const std::string close = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // No Connection field: a 1.0 reply without keep-alive implies the close.
  const std::string http10 = "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n";
  // The cases with a complete or broken body have two results. Received at once, the body is seen
  // to its end or to its fault, and the connection closes. Byte by byte, the reply is decided at
  // the head's end with the body still outstanding, so the pause follows.
  expectCases(
      {
          {"Connection: close, part of the body",
           {close + "Content-Length: 10\r\n\r\nabcd"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"Connection: close, the whole body",
           {close + "Content-Length: 10\r\n\r\n0123456789"},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"Connection: close, part of a chunked body",
           {close + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"Connection: close, a whole chunked body",
           {close + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"Connection: close, broken chunked framing",
           {close + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"HTTP/1.0, body to come",
           {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n"},
           http10,
           Next::ShutdownPause,
           1},
          {"HTTP/1.0, body come",
           {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde"},
           http10,
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"100-continue, chunked body not sent",
           {"PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"Expect other than 100-continue, body to come",
           {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\n"},
           "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
           Next::ShutdownPause,
           0},
          {"Connection: close without a body",
           {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
           std::string(k204Close),
           Next::Close,
           1},
      },
      true);
}

// A body that Content-Length frames one way and chunked another (or a 1.0 request's ignored
// Transfer-Encoding) closes the connection after the usual reply, which says so; nothing after it
// is answered.
TEST(SessionTest, AmbiguousFramingClosesAfterTheReply) {
  // The text is 40 bytes, matching the Content-Length in `both`: by length it is all body, by
  // chunked coding the body ends after the first 5 bytes and a GET follows. The handler counts
  // show that this GET is never served under either reading.
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string both = "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Starts at the version, so a case puts method and target in front, and ends after a field line,
  // so more fields or the final empty line can follow.
  const std::string keepAlive10 = "HTTP/1.0\r\nConnection: keep-alive\r\n";
  // A 1.0 client that asked for keep-alive is told that it was not granted.
  const std::string close10 =
      "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n";
  // Routed requests, redirects and the session's own replies keep their usual status and gain only
  // the close. At HTTP/1.0 a Transfer-Encoding alone announces no body, so those cases close at
  // once in both ways of feeding, while a Content-Length beside it leads to the pause when its
  // bytes come singly.
  expectCases(
      {
          {"Content-Length and chunked",
           {"POST / HTTP/1.1\r\nHost: a\r\n" + both + smuggled},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"chunked before a Content-Length of 0",
           {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
            "Content-Length: 0\r\n\r\n" +
            smuggled},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"already closing",
           {"POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + both + smuggled},
           std::string(k204Close),
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"redirect",
           {"GET /a/../b HTTP/1.1\r\nHost: a\r\n" + both + smuggled},
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /b\r\nDate: <date>\r\nContent-Length: 37\r\nConnection: close\r\n\r\n"
           "<a href=\"/b\">Moved Permanently</a>.\n\n",
           Next::Close,
           0,
           false,
           Next::ShutdownPause},
          {"OPTIONS *",
           {"OPTIONS * HTTP/1.1\r\nHost: a\r\n" + both + smuggled},
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           Next::Close,
           0,
           false,
           Next::ShutdownPause},
          {"star refused",
           {"POST * HTTP/1.1\r\nHost: a\r\n" + both + smuggled},
           "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
           Next::Close,
           0,
           false,
           Next::ShutdownPause},
          {"CONNECT in authority form",
           {"CONNECT host:443 HTTP/1.1\r\n" + both + smuggled},
           "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n"
           "Connection: close\r\n\r\n404 page not found\n",
           Next::Close,
           0,
           false,
           Next::ShutdownPause},
          {"HTTP/1.0 keep-alive with Transfer-Encoding and Content-Length",
           {"POST / " + keepAlive10 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc" +
            "GET / " + keepAlive10 + "\r\n"},
           close10,
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
          {"HTTP/1.0 keep-alive with Transfer-Encoding alone",
           {"POST / " + keepAlive10 + "Transfer-Encoding: gzip\r\n\r\n" + "GET / " + keepAlive10 +
            "\r\n"},
           close10,
           Next::Close,
           1},
          {"HTTP/1.0 star refused with keep-alive",
           {"HEAD * " + keepAlive10 + "Transfer-Encoding: chunked\r\n\r\n"},
           "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nConnection: close\r\n\r\n",
           Next::Close,
           0},
          // A 1.0 request without keep-alive closes anyway, and its reply stays as it was.
          {"HTTP/1.0 without keep-alive",
           {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n",
           Next::Close,
           1,
           false,
           Next::ShutdownPause},
      },
      true);
}

// A declared length is judged before any of the body is read, and must be below the limit. A
// chunked body has no declared length, so it is read until it ends or the budget is spent.
TEST(SessionTest, BodiesBeyondTheDrainLimitClose) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Must match the literal Content-Length of 262143 in its case; those literals assume a
  // kDrainLimit of 262,144 and have to change with it.
  const std::string justBelow(Session::kDrainLimit - 1, 'a');
  // One chunk larger than the limit: the body cannot end within the bytes read.
  const std::string bigChunk = post + "Transfer-Encoding: chunked\r\n\r\n100000\r\n";
  // A chunked body of limit + 1 = 262,145 wire bytes has a five-digit size and 262,131 data bytes;
  // one byte more and the connection closes. The announced chunk of 100000 hex is 1,048,576 bytes,
  // of which 393,216 are sent, past the limit but well short of its end.
  expectCases(
      {
          {"declared at the limit is not read",
           {post + "Content-Length: 262144\r\n\r\n"},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"HTTP/1.0 keep-alive declared over the limit",
           {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 9999999\r\n\r\n"},
           "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n",
           Next::ShutdownPause,
           1},
          {"declared just below the limit is drained",
           {post + "Content-Length: 262143\r\n\r\n", justBelow, get},
           std::string(k204) + std::string(k204),
           Next::Read,
           2},
          // The drain reads one byte more than the limit: a body that ends on it is drained.
          {"chunked ending on the last byte read",
           {chunkedRequest(post, Session::kDrainLimit + 1) + get},
           std::string(k204) + std::string(k204),
           Next::Read,
           2},
          {"chunked one byte longer",
           {chunkedRequest(post, Session::kDrainLimit + 2) + get},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
          {"chunked beyond the limit",
           {bigChunk, std::string(Session::kDrainLimit / 2, 'a'),
            std::string(Session::kDrainLimit, 'a')},
           std::string(k204Close),
           Next::ShutdownPause,
           1},
      },
      false);
}

}  // namespace
}  // namespace heartbeat::http
