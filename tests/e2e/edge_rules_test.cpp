// End to end: replies the HTTP layer gives on its own, through the real binary and its sockets.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The peer of `fd` leaves, and the service, which has `idle` descriptors without it, is to give
// its socket back at once and watch it no more. Another process may hold the service's socket
// then (`heldElsewhere`), as one reading /proc/PID/fd does for a moment: the close alone would
// leave it in the loop's epoll set, which would report a connection already freed.
void expectLeavingPeerWatchedNoMore(Service& service, int fd, std::size_t idle,
                                    bool heldElsewhere) {
  const int held = heldElsewhere ? serviceEndOf(service.pid(), fd) : -1;
  if (heldElsewhere) {
    ASSERT_GE(held, 0) << std::strerror(errno);
  }
  ::close(fd);
  EXPECT_EQ(descriptorsOnceAt(service.pid(), idle, 300ms), idle)
      << "the descriptor of a peer gone is held";
  // The next connection takes the number given back; the pause's end must not close it again.
  const int next = connectService();
  ASSERT_GE(next, 0);
  EXPECT_EQ(descriptorsOnceAt(service.pid(), idle + 1), idle + 1) << "the next one not accepted";
  // A loop that kept watching the socket would be woken for the peer's end again and again, past
  // the pause's end (500 ms after the reply): running or ready to run whenever it is looked at,
  // though it may get little processor time when the tests beside it keep the processors busy.
  const double busy = runnableShare(service.pid(), 700ms);
  EXPECT_LT(busy, 0.5) << "the loop was busy at " << busy * 100
                       << "% of the looks after the peer left";
  sendAll(next, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(maskDates(readHeads(next, 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n")
      << "the connection that took the number after the pause was closed";
  ::close(next);
  if (held >= 0) ::close(held);
}

// Its peer leaves a connection that waits for its next request, or for the end of its closing
// pause: everything the peer sent has been read once its end is, so its descriptor need not wait
// for the pause's end (500 ms after the reply) to be given back.
TEST(EdgeRules, PeerThatLeavesWhileWaitedOnIsWatchedNoMoreAndItsDescriptorGivenBack) {
  Service service({.processors = 1});
  const std::size_t idle = openDescriptors(service.pid());
  const struct {
    const char* name;
    std::string request;
    const char* status;
    bool pausing;
  } waits[] = {
      {"the closing pause", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1'052'672, 'a'),
       " 431 ", true},
      {"the next request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", " 204 ", false},
  };
  for (const auto& wait : waits) {
    for (const bool heldElsewhere : {false, true}) {
      SCOPED_TRACE(std::string(wait.name) +
                   (heldElsewhere ? ", the socket held by another process too" : ""));
      const int fd = connectService();
      ASSERT_GE(fd, 0);
      sendAll(fd, wait.request);
      ASSERT_NE(readHeads(fd, 1).find(wait.status), std::string::npos);
      if (wait.pausing) {
        ASSERT_TRUE(peerClosed(fd)) << "the closing pause has begun";
      }
      expectLeavingPeerWatchedNoMore(service, fd, idle, heldElsewhere);
    }
  }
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

// A client that says close and streams its body, as many send the whole request before they read
// the reply: the service answers at once, then takes the rest of the body, so that no reset makes
// the client's sending fail before it reads the 204.
TEST(EdgeRules, BodyStillComingOnAClosingConnectionMeetsNoReset) {
  Service service;
  for (const std::string close : {"Connection: close\r\n", "Expect: 100-continue\r\n"}) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\n" + close + "Content-Length: 3000\r\n\r\n");
    EXPECT_EQ(maskDates(readHeads(fd, 1)),
              "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n")
        << close;
    for (int piece = 0; piece < 3; ++piece) {
      std::this_thread::sleep_for(30ms);  // a reset for the piece before would be back by now
      EXPECT_EQ(::send(fd, std::string(1000, 'b').data(), 1000, MSG_NOSIGNAL), 1000)
          << close << "piece " << piece << ": " << std::strerror(errno);
    }
    EXPECT_TRUE(peerClosed(fd)) << close;
    ::close(fd);
  }
  const std::string log = service.waitForLines(2);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one line for each request";
}

// A peer sending its body during the closing pause, woken together with another peer's reset that
// the loop takes first (it served that one longer ago): the reset's failed read leaves its error
// behind, and the pause still reads on and drops the bytes, its socket held until the pause ends.
TEST(EdgeRules, BodyComingDuringAPauseKeepsThePauseThoughAnotherPeerResetJustBefore) {
  Service service({.processors = 1});
  const std::size_t idle = openDescriptors(service.pid());
  // Each is accepted and waits before its request comes, so that the loop serves them in turn.
  const auto connectAndWait = [&](std::size_t held) {
    const int fd = connectService();
    EXPECT_EQ(descriptorsOnceAt(service.pid(), held), held) << "not accepted";
    std::this_thread::sleep_for(20ms);
    return fd;
  };
  const int resetting = connectAndWait(idle + 1);
  ASSERT_GE(resetting, 0);
  sendAll(resetting, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_FALSE(readHeads(resetting, 1).empty());
  const int sending = connectAndWait(idle + 2);
  ASSERT_GE(sending, 0);
  sendAll(sending,
          "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 3000\r\n\r\n");
  ASSERT_FALSE(readHeads(sending, 1).empty());
  service.stop();
  const linger abort{1, 0};
  ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(resetting);
  sendAll(sending, std::string(1000, 'b'));
  service.signal(SIGCONT);
  // The reset one is given back first, in the same turn as the read of the body; looked at
  // without a pause between, well before the closing pause (500 ms) ends.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::size_t held = openDescriptors(service.pid());
  while (held > idle + 1 && std::chrono::steady_clock::now() < deadline) {
    held = openDescriptors(service.pid());
  }
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(openDescriptors(service.pid()), idle + 1) << "the pause ended with the body's bytes";
  ::close(sending);
}

// A head refused while its body is still coming, as a proxy sends the whole request before it
// reads the reply: the refusal ends with the service's end of sending at once, and the rest of
// the body is taken, so that no reset makes the peer's sending fail before it reads the 400.
TEST(EdgeRules, BodyStillComingBehindARefusedHeadMeetsNoReset) {
  Service service;
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nContent-Length: 3000\r\n\r\n");
  EXPECT_EQ(readUntilClosed(fd),
            "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header value");
  for (int piece = 0; piece < 3; ++piece) {
    std::this_thread::sleep_for(30ms);  // a reset for the piece before would be back by now
    EXPECT_EQ(::send(fd, std::string(1000, 'b').data(), 1000, MSG_NOSIGNAL), 1000)
        << "piece " << piece << ": " << std::strerror(errno);
  }
  ::close(fd);
  EXPECT_EQ(service.stderrText(), "") << "a refused head is not logged";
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
  // Redirects: several times the bytes of their requests, and no log line each.
  struct Case {
    const char* name;
    std::size_t requestsPerSend, sends;
    std::chrono::milliseconds gap;
    int segmentSize;  // a small one gives the service's end a small sending buffer
  };
  const Case cases[] = {
      // Reads of many requests: replies larger than a loop keeps to send with others.
      {"all at once", 50'000, 1, 0ms, 0},
      // A read for every few requests: each reply kept for its loop's burst, and the socket
      // taking only part of it once the window is full.
      {"a few at a time", 10, 400, 1ms, 536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    // A small receive window, so the replies back up into the service while nothing reads them.
    const int fd = connectService(4096, c.segmentSize);
    ASSERT_GE(fd, 0);
    const std::string requests = redirectRequests(static_cast<int>(c.requestsPerSend));
    // The service stops reading while its replies wait, so the sending blocks until they are read.
    std::thread sender([fd, &requests, &c] {
      for (std::size_t i = 0; i < c.sends; ++i) {
        sendAll(fd, requests);
        std::this_thread::sleep_for(c.gap);
      }
    });
    std::this_thread::sleep_for(200ms);
    const std::size_t total = c.requestsPerSend * c.sends;
    const std::string replies = readBytes(fd, total * kRedirectReply.size(), 20s);
    sender.join();
    std::size_t found = 0;
    for (std::size_t at = replies.find("HTTP/1.1 301 "); at != std::string::npos;
         at = replies.find("HTTP/1.1 301 ", at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, total);
    EXPECT_EQ(replies.size(), total * kRedirectReply.size()) << "every reply whole, nothing else";
    EXPECT_EQ(maskDates(replies.substr(replies.size() - kRedirectReply.size())),
              maskDates(std::string(kRedirectReply)))
        << "the last reply whole and last";
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(maskDates(readHeads(fd, 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n")
        << "the connection goes on serving";
    ::close(fd);
  }
}

// A redirect to "//" and a million 0xff bytes: 6 MB of reply, more than a sending socket buffers
// (4 MiB), so it is made in pieces as a late reader's socket takes them. `status` and `fields`
// are its status line and what the request's own fields add after Content-Length.
constexpr std::size_t kLongTargetBytes = 1'000'000;
std::string longRedirectTarget() { return "//" + std::string(kLongTargetBytes, '\xff'); }
std::string longRedirectReply(std::string_view status, std::string_view fields) {
  std::string escaped;
  for (std::size_t i = 0; i < kLongTargetBytes; ++i) escaped += "%FF";
  const std::string body = "<a href=\"/" + escaped + "\">Moved Permanently</a>.\n\n";
  return std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /" +
         escaped + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(fields) + "\r\n" + body;
}
TEST(EdgeRules, LongRedirectArrivesWholeBeforeTheNextReply) {
  Service service;
  // A small receive window, so the reply goes on once the socket has taken the rest.
  const int fd = connectService(4096);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET " + longRedirectTarget() +
                  " HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string expected = longRedirectReply("HTTP/1.1 301 Moved Permanently", "") +
                               "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  std::this_thread::sleep_for(200ms);
  const std::string replies = maskDates(readBytes(fd, unmaskedSize(expected), 20s));
  EXPECT_EQ(replies.size(), expected.size());
  EXPECT_TRUE(replies == expected) << "the redirect whole, then the 204";
  // Waiting for the next request now, the connection no longer waits for room to send: a loop
  // still watching for that would be woken for it again and again.
  const long before = processorTicks(service.pid());
  std::this_thread::sleep_for(700ms);
  const long used = processorTicks(service.pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << used << " ticks spent on an idle connection";
  ::close(fd);
}

// The peer goes on sending while a long reply that ends its connection waits for it to read: what
// it sent is read and dropped before the close, which would otherwise be a reset that throws
// away the reply's unsent rest.
TEST(EdgeRules, LongReplyBeforeTheCloseArrivesWholeThoughThePeerSendsMore) {
  Service service;
  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"Connection: close",
       "GET " + longRedirectTarget() + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       longRedirectReply("HTTP/1.1 301 Moved Permanently", "Connection: close\r\n")},
      {"HTTP/1.0", "GET " + longRedirectTarget() + " HTTP/1.0\r\n\r\n",
       longRedirectReply("HTTP/1.0 301 Moved Permanently", "")},
      // Refused, the head behind it shuts the sending side down and pauses whatever is unsent.
      {"an early error behind it",
       "GET " + longRedirectTarget() + " HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       longRedirectReply("HTTP/1.1 301 Moved Permanently", "") +
           "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
           "header"},
  };
  const std::size_t idle = openDescriptors(service.pid());
  for (const auto& c : cases) {
    const int fd = connectService(4096);
    ASSERT_GE(fd, 0);
    // The head's last line end alone, so that the read that completes it takes all there is.
    sendAll(fd, c.request.substr(0, c.request.size() - 2));
    std::this_thread::sleep_for(100ms);
    sendAll(fd, "\r\n");
    std::this_thread::sleep_for(200ms);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    const std::string reply = maskDates(readUntilClosed(fd, 20s));
    EXPECT_EQ(reply.size(), c.reply.size()) << c.name;
    EXPECT_TRUE(reply == c.reply) << c.name << ": the redirect whole, then the close";
    // The rest of the reply left the service only as the peer read it, so the close came in
    // stages: the closing pause (500 ms) ends it, though the peer keeps its end open.
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle, 3s), idle) << c.name << ": never closed";
    ::close(fd);
  }
}

// A pipelining peer with a small window that sends once more before it reads: the replies that
// its window has not taken yet are still due, and a close that the late bytes turn into a reset
// would throw them away.
TEST(EdgeRules, RepliesBeyondThePeersWindowSurviveTheCloseThoughThePeerSendsMore) {
  Service service;
  constexpr int kRequests = 100;  // about 6 KB of replies, more than a 4 KiB window takes
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string get10 = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  std::string gets, gets10, replies, replies10;  // all but the last request of each case
  for (int i = 1; i < kRequests; ++i) {
    gets += get;
    gets10 += get10;
    replies += "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
    replies10 += "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n";
  }
  const struct {
    const char* name;
    std::string requests;
    std::string replies;
  } cases[] = {
      {"Connection: close", gets + "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       replies + "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", gets10 + "GET / HTTP/1.0\r\n\r\n",
       replies10 + "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"an early error", gets + "GET / HTTP/1.1\r\n\r\n",
       replies +
           "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
           "header"},
  };
  const std::size_t idle = openDescriptors(service.pid());
  for (const auto& c : cases) {
    const int fd = connectService(4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.requests);
    std::this_thread::sleep_for(200ms);
    sendAll(fd, get);
    std::this_thread::sleep_for(100ms);
    const std::string got = maskDates(readUntilClosed(fd));
    EXPECT_EQ(got.size(), c.replies.size()) << c.name;
    EXPECT_TRUE(got == c.replies) << c.name << ": every reply, then the close";
    // The closing pause (500 ms) ends with the close, though the peer keeps its end open.
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle, 3s), idle) << c.name << ": never closed";
    ::close(fd);
  }
}

TEST(EdgeRules, StalledClientDoesNotDelayOthers) {
  Service service({.processors = 1});  // one loop serves them all
  const int stalled = connectService();
  ASSERT_GE(stalled, 0);
  sendAll(stalled, "GET / HTTP/1.1\r\nHo");
  const int body = connectService();
  ASSERT_GE(body, 0);
  sendAll(body, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  // A long reply that its peer does not read: the rest waits until the socket takes it.
  const int notReading = connectService(4096);
  ASSERT_GE(notReading, 0);
  sendAll(notReading, "GET " + longRedirectTarget() + " HTTP/1.1\r\nHost: a\r\n\r\n");
  waitUntilWindowStaysFull(notReading);
  // Pipelined requests whose replies, made at once, are more than its socket takes, from a peer
  // that does not read them either: a small segment size keeps the socket's buffer small.
  const int notReadingMany = connectService(4096, 536);
  ASSERT_GE(notReadingMany, 0);
  sendAll(notReadingMany, redirectRequests(1'500));
  waitUntilWindowStaysFull(notReadingMany);
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
  ::close(stalled);
  ::close(body);
  ::close(notReading);
  ::close(notReadingMany);
}

// Pipelined requests whose replies are many times what the socket takes, the last of them asking
// for the close: the replies wait in the service until the peer reads them, and the close follows
// the last one.
TEST(EdgeRules, RepliesBeyondWhatTheSocketTakesEndWithTheCloseTheLastRequestAsked) {
  Service service;
  const int fd = connectService(4096, 536);
  ASSERT_GE(fd, 0);
  // Redirects, several times the bytes of their requests; all of them in the service's first read.
  constexpr int kRequests = 1'500;
  std::string requests = redirectRequests(kRequests);
  std::string expected;
  for (int i = 0; i < kRequests; ++i) {
    expected +=
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Location: /b\r\nDate: <date>\r\nContent-Length: 37\r\n\r\n"
        "<a href=\"/b\">Moved Permanently</a>.\n\n";
  }
  requests += "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  expected += "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n";
  // Stopped, the service reads nothing until every byte has reached its socket.
  service.stop();
  sendAll(fd, requests);
  int unacknowledged = 1;
  for (int tries = 0; tries < 200 && unacknowledged > 0; ++tries) {
    std::this_thread::sleep_for(5ms);
    ::ioctl(fd, SIOCOUTQ, &unacknowledged);
  }
  service.signal(SIGCONT);
  ASSERT_EQ(unacknowledged, 0) << "the service's socket took every request";
  std::this_thread::sleep_for(200ms);  // the replies back up into the service
  const std::string got = maskDates(readUntilClosed(fd, 10s));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "every reply whole, nothing else";
  EXPECT_TRUE(peerClosed(fd, 0ms)) << "the connection stays open after the last reply";
  ::close(fd);
}

}  // namespace
}  // namespace heartbeat::e2e
