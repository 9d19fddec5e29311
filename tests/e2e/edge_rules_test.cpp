// End to end: replies the HTTP layer gives on its own, through the real binary and its sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;  // Date masked
};

TEST(EdgeRules, ExactRepliesAndNoLogLine) {
  Service service;
  const std::vector<ReplyCase> cases = {
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {"unclean path", "GET /a/../b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /b\r\nDate: <date>\r\nContent-Length: 37\r\nConnection: close\r\n\r\n"
       "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"options", "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(maskDates(exchange(c.request)), c.reply) << c.name;
  EXPECT_EQ(service.stderrText(), "") << "the layer's own replies write no log line";
}

TEST(EdgeRules, OversizedHeadGets431ThenTheClosingPause) {
  Service service;
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1'052'672, 'a'));
  const std::string reply = readHeads(fd, 1);
  EXPECT_EQ(reply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(peerClosed(fd)) << "the sending side is shut down after the reply";

  // During the pause the service still takes what the peer sends; after it the socket is closed,
  // so a byte sent then is answered with a reset, and the next send fails.
  const auto poke = [fd] {
    errno = 0;
    EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(50ms);
    return ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
  };
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(poke()) << "still open during the closing pause";
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(poke()) << "closed once the pause is over";
  ::close(fd);
}

TEST(EdgeRules, BodyIsDrainedAndTheConnectionServesTheNextRequest) {
  Service service;
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
                  std::string(1000, 'b') + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(maskDates(readHeads(fd, 2)),
            "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  ::close(fd);
}

// A body framed one way by Content-Length and another by chunked: what Content-Length calls body
// holds a second request, which an intermediary would never see and must not be answered.
TEST(EdgeRules, AmbiguousBodyFramingGetsOneReplyThenTheClose) {
  Service service;
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(maskDates(readUntilClosed(fd)),
            "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n")
      << "one reply, then the connection closes";
  ::close(fd);
  const std::string log = service.stderrText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "the second request is not served";
}

TEST(EdgeRules, ClientThatReadsLateGetsEveryPipelinedReply) {
  Service service;
  // A small receive window, so the replies back up into the service while nothing reads them.
  const int fd = connectService(4096);
  ASSERT_GE(fd, 0);
  // Redirects: several times the bytes of their requests, and no log line each.
  constexpr std::size_t kRequests = 50'000;
  const std::string_view oneReply =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Location: /b\r\nDate: Tue, 22 Dec 2026 08:00:00 GMT\r\nContent-Length: 37\r\n\r\n"
      "<a href=\"/b\">Moved Permanently</a>.\n\n";
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests += "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n";
  // The service stops reading while its replies wait, so the sending blocks until they are read.
  std::thread sender([fd, &requests] { sendAll(fd, requests); });
  std::this_thread::sleep_for(200ms);
  const std::string replies = readBytes(fd, kRequests * oneReply.size(), 20s);
  sender.join();
  std::size_t found = 0;
  for (std::size_t at = replies.find("HTTP/1.1 301 "); at != std::string::npos;
       at = replies.find("HTTP/1.1 301 ", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, kRequests);
  EXPECT_EQ(replies.size(), kRequests * oneReply.size()) << "every reply whole, nothing else";
  sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(maskDates(readHeads(fd, 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n")
      << "the connection goes on serving";
  ::close(fd);
}

TEST(EdgeRules, LongRedirectArrivesWholeBeforeTheNextReply) {
  Service service;
  // A small receive window and a reply larger than the most a sending socket buffers (4 MiB), so
  // the reply is made in pieces as the socket takes them, and goes on once it has taken the rest.
  const int fd = connectService(4096);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kTargetBytes = 1'000'000;
  sendAll(fd, "GET //" + std::string(kTargetBytes, '\xff') +
                  " HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string escaped;
  for (std::size_t i = 0; i < kTargetBytes; ++i) escaped += "%FF";
  const std::string body = "<a href=\"/" + escaped + "\">Moved Permanently</a>.\n\n";
  const std::string expected =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /" +
      escaped + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body + "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  std::this_thread::sleep_for(200ms);
  const std::string replies =
      maskDates(readBytes(fd, expected.size() + 2 * (29 - std::string_view("<date>").size()), 20s));
  EXPECT_EQ(replies.size(), expected.size());
  EXPECT_TRUE(replies == expected) << "the redirect whole, then the 204";
  ::close(fd);
}

TEST(EdgeRules, StalledClientDoesNotDelayOthers) {
  Service service;
  const int stalled = connectService();
  ASSERT_GE(stalled, 0);
  sendAll(stalled, "GET / HTTP/1.1\r\nHo");
  const int body = connectService();
  ASSERT_GE(body, 0);
  sendAll(body, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
  ::close(stalled);
  ::close(body);
}

}  // namespace
}  // namespace heartbeat::e2e
