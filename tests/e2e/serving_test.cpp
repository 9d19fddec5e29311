// End to end: starting (the readiness notice, the descriptors kept), answering heartbeats under
// the keep-alive rules, spreading connections over the loops, the peers of an IPv6 listener,
// failing to start, signals.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

const std::regex kInfoLine(
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})" )re"
    R"re(level=info msg="Received a heartbeat query from 127\.0\.0\.1")re");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

TEST(Serving, AnswersAnyMethodAndCleanPathWith204AndOneLogLineEach) {
  Service service({.args = {"--port", "1", "-h"}});  // arguments are ignored
  EXPECT_EQ(service.stderrText(), "") << "nothing is logged on start-up";

  const std::vector<std::string> requests = {"GET /",      "HEAD /health", "POST /a/b/",
                                             "PUT /x?y=1", "DELETE /",     "BREW /pot"};
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  for (const std::string& request : requests) {
    sendAll(fd, request + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(maskDates(readHeads(fd, 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n")
        << request;
  }
  ::close(fd);

  const auto logged = lines(service.waitForLines(requests.size()));
  ASSERT_EQ(logged.size(), requests.size());
  for (const std::string& line : logged) EXPECT_TRUE(std::regex_match(line, kInfoLine)) << line;
}

TEST(Serving, LinesOfPipelinedRequestsAreWrittenBeforeTheirReplies) {
  Service service;
  constexpr int kRequests = 40;  // more than one batch of lines
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  sendAll(fd, requests);
  const std::string replies = readHeads(fd, kRequests);
  ::close(fd);
  std::string expected;
  for (int i = 0; i < kRequests; ++i) expected += "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  EXPECT_EQ(maskDates(replies), expected);

  const auto logged = lines(service.stderrText());  // at once: no waiting for the lines
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kRequests));
  for (const std::string& line : logged) EXPECT_TRUE(std::regex_match(line, kInfoLine)) << line;
}

TEST(Serving, RepliesOfOneWaitSentTogetherEachReachTheirOwnConnection) {
  // One loop, stopped while every connection sends: the next wait reports them all at once, and
  // their replies go out in bursts after their reads.
  Service service({.processors = 1});
  constexpr int kConnections = 150;  // two full bursts and part of a third
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");  // served on accepting; then it waits
    ASSERT_EQ(maskDates(readHeads(fd, 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
    fds.push_back(fd);
  }
  service.stop();
  for (int i = 0; i < kConnections; ++i) {
    sendAll(fds[i], "GET /a/../c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  service.signal(SIGCONT);
  for (int i = 0; i < kConnections; ++i) {
    const std::string target = "/c" + std::to_string(i);
    const std::string body = "<a href=\"" + target + "\">Moved Permanently</a>.\n\n";
    const std::string head =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
        target + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(maskDates(readBytes(fds[i], unmaskedSize(head + body), 3s)), head + body)
        << "connection " << i;
    sendAll(fds[i], "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(maskDates(readHeads(fds[i], 1)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n")
        << "connection " << i << " goes on serving";
    ::close(fds[i]);
  }
}

TEST(Serving, ConnectionsReadyInOneWaitAreServedLongestSinceLastServedFirst) {
  // One loop. Each connection comes from an address of its own, which its log lines give, and is
  // served once in turn, so that the first has been served longest ago.
  Service service({.processors = 1});
  constexpr int kConnections = 8;
  const auto source = [](int i) { return "127.0.0." + std::to_string(i + 2); };
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(connectServiceFrom(source(i).c_str()));
    ASSERT_GE(fds.back(), 0);
    // The first request may be read as the connection is accepted, the second is an event of its
    // own: the loop stamps the connection then.
    for (int request = 0; request < 2; ++request) {
      sendAll(fds.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(readHeads(fds.back(), 1).find(" 204 "), std::string::npos);
    }
  }
  ASSERT_EQ(lines(service.waitForLines(2 * kConnections)).size(), 2u * kConnections);
  // Stopped, the service's next wait reports them all, in the order their requests came: neither
  // that order nor its reverse.
  service.stop();
  for (const int i : {3, 0, 6, 1, 7, 4, 2, 5}) {
    sendAll(fds[i], "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  service.signal(SIGCONT);
  for (const int fd : fds) ASSERT_NE(readHeads(fd, 1).find(" 204 "), std::string::npos);
  const std::vector<std::string> logged = lines(service.waitForLines(3 * kConnections));
  ASSERT_EQ(logged.size(), 3u * kConnections);
  std::vector<std::string> order;
  std::vector<std::string> expected;
  for (int i = 0; i < kConnections; ++i) {
    const std::string& line = logged[2 * kConnections + i];
    order.push_back(line.substr(line.rfind(' ') + 1));
    expected.push_back(source(i) + "\"");
  }
  EXPECT_EQ(order, expected) << "the order in which the wait's connections were served";
  for (const int fd : fds) ::close(fd);
}

TEST(Serving, PeersThatLeaveWhileTheirRepliesWaitInABurstCostTheOthersNothing) {
  // One loop, stopped while every connection sends: the next wait reads them all, and the replies
  // of those that go on reading are kept for its bursts beside the peers that reset, close or end
  // their sending meanwhile, and beside replies that go at once (closing, refused, long). A reset
  // peer's kept reply fails in the middle of its burst, which ends that connection alone.
  enum class Then { Stays, Resets, Closes, EndsSending };
  struct Kind {
    const char* name;
    std::string request;
    Then then;
    std::string reply;  // dates masked; empty for a peer that is gone
    bool closed;        // the service closes the connection after the reply
    int lines;          // log lines the request writes
  };
  const std::string k204 = "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string longPath = "/" + std::string(5'000, 'x');  // a reply larger than a burst keeps
  const std::string longBody = "<a href=\"" + longPath + "\">Moved Permanently</a>.\n\n";
  const Kind kinds[] = {
      {"goes on reading", get, Then::Stays, k204, false, 1},
      {"resets", get, Then::Resets, "", false, 1},
      {"pipelines three", get + get + get, Then::Stays, k204 + k204 + k204, false, 3},
      {"closes", get, Then::Closes, "", false, 1},
      {"ends its sending", get, Then::EndsSending, k204, true, 1},
      {"asks to close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Then::Stays,
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n", true, 1},
      {"sends a malformed request", "GARBAGE\r\n\r\n", Then::Stays,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request",
       true, 0},
      {"asks for a long redirect", "GET /" + longPath + " HTTP/1.1\r\nHost: a\r\n\r\n", Then::Stays,
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
           longPath + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(longBody.size()) +
           "\r\n\r\n" + longBody,
       false, 0},
  };
  constexpr int kConnections = 160;  // two full bursts and part of a third, every kind in each
  constexpr std::size_t kKinds = std::size(kinds);
  Service service({.processors = 1});
  const std::size_t idle = openDescriptors(service.pid());
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, get);  // served on accepting; then it waits
    ASSERT_EQ(maskDates(readHeads(fd, 1)), k204);
    fds.push_back(fd);
  }
  service.stop();
  std::size_t due = kConnections;  // log lines: the first requests'
  std::size_t dueIfRead = 0;       // of peers gone before their request may have been read
  for (int i = 0; i < kConnections; ++i) {
    const Kind& kind = kinds[i % kKinds];
    sendAll(fds[i], kind.request);
    (kind.then == Then::Resets || kind.then == Then::Closes ? dueIfRead : due) += kind.lines;
    if (kind.then == Then::Resets) {
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (kind.then == Then::Resets || kind.then == Then::Closes) {
      ::close(fds[i]);
      fds[i] = -1;
    }
    if (kind.then == Then::EndsSending) ::shutdown(fds[i], SHUT_WR);
  }
  service.signal(SIGCONT);
  for (int i = 0; i < kConnections; ++i) {
    const Kind& kind = kinds[i % kKinds];
    if (fds[i] < 0) continue;
    SCOPED_TRACE("connection " + std::to_string(i) + ", which " + kind.name);
    if (kind.closed) {
      EXPECT_EQ(maskDates(readUntilClosed(fds[i])), kind.reply);
    } else {
      EXPECT_EQ(maskDates(readBytes(fds[i], unmaskedSize(kind.reply), 3s)), kind.reply);
      sendAll(fds[i], get);
      ++due;
      EXPECT_EQ(maskDates(readHeads(fds[i], 1)), k204) << "goes on serving";
    }
    ::close(fds[i]);
  }
  const std::size_t logged = lines(service.waitForLines(due)).size();
  EXPECT_GE(logged, due);
  EXPECT_LE(logged, due + dueIfRead);
  EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << "every connection given back";
  EXPECT_NE(exchange("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find(" 204 "),
            std::string::npos)
      << "and the service serves on";
}

// The descriptors each of the service's event loops watches for connections, from the epoll sets'
// entries; each set also holds the listener and the descriptor that ends accepting (the two
// lowest of its entries, opened before any connection).
std::vector<std::set<int>> connectionsOfEachLoop(pid_t pid) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::vector<std::set<int>> loops;
  for (const auto& entry : std::filesystem::directory_iterator(process / "fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(process / "fdinfo" / entry.path().filename());
    std::set<int> watched;
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("tfd:")) watched.insert(std::stoi(line.substr(4)));
    }
    watched.erase(watched.begin(),
                  std::next(watched.begin(), std::min<std::size_t>(2, watched.size())));
    loops.push_back(std::move(watched));
  }
  return loops;
}

// How many connections each of the service's event loops watches.
std::vector<int> connectionsPerLoop(pid_t pid) {
  std::vector<int> counts;
  for (const std::set<int>& loop : connectionsOfEachLoop(pid)) {
    counts.push_back(static_cast<int>(loop.size()));
  }
  return counts;
}

// The counts of connectionsPerLoop once they add up to `total`, or after 2 s.
std::vector<int> connectionsPerLoopOnceAt(pid_t pid, int total) {
  std::vector<int> counts;
  for (int tries = 0; tries < 200; ++tries) {  // a connection is watched once its reply is sent
    counts = connectionsPerLoop(pid);
    if (std::accumulate(counts.begin(), counts.end(), 0) == total) break;
    std::this_thread::sleep_for(10ms);
  }
  return counts;
}

bool twoProcessorsUsable() {
  cpu_set_t usable;
  return sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) >= 2;
}

// Opens `count` connections one at a time, each kept open after its reply.
std::vector<int> keptConnectionsOneAtATime(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectService();
    if (fd < 0) break;
    fds.push_back(fd);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    if (readHeads(fd, 1).empty()) break;
    std::this_thread::sleep_for(10ms);  // the loop that served it is waiting again
  }
  return fds;
}

// Ends those of `fds` whose service end is among `numbers` (descriptors in the service) and puts
// the others, still open, in `kept`.
void endThoseServedAs(pid_t pid, const std::vector<int>& fds, const std::set<int>& numbers,
                      std::vector<int>& kept) {
  for (const int fd : fds) {
    int number = -1;
    const int copy = serviceEndOf(pid, fd, &number);
    ASSERT_GE(copy, 0);
    ::close(copy);
    if (numbers.contains(number)) {
      ::close(fd);
    } else {
      kept.push_back(fd);
    }
  }
}

TEST(Serving, SpreadsConnectionsThatArriveOneAtATimeOverTheLoops) {
  if (!twoProcessorsUsable()) GTEST_SKIP() << "needs two processors for two loops";
  Service service({.processors = 2});
  constexpr int kConnections = 8;
  const std::vector<int> fds = keptConnectionsOneAtATime(kConnections);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kConnections));
  const std::vector<int> counts = connectionsPerLoopOnceAt(service.pid(), kConnections);
  ASSERT_EQ(counts.size(), 2u);
  // One that makes its loop serve two more than the other moves there: after each second
  // connection, whichever loop accepted them, both serve as many.
  EXPECT_EQ(counts, std::vector<int>({kConnections / 2, kConnections / 2}));
  for (const int fd : fds) ::close(fd);
}

TEST(Serving, ConnectionsThatEndNoLongerCountForTheLoopThatServedThem) {
  if (!twoProcessorsUsable()) GTEST_SKIP() << "needs two processors for two loops";
  Service service({.processors = 2});
  constexpr int kConnections = 8;
  const std::vector<int> fds = keptConnectionsOneAtATime(kConnections);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kConnections));
  ASSERT_EQ(connectionsPerLoopOnceAt(service.pid(), kConnections).size(), 2u);
  // The connections of the first loop end, so that it serves none and the other loop the rest.
  const std::set<int> first = connectionsOfEachLoop(service.pid())[0];
  ASSERT_FALSE(first.empty());
  std::vector<int> kept;
  ASSERT_NO_FATAL_FAILURE(endThoseServedAs(service.pid(), fds, first, kept));
  const int left = static_cast<int>(kept.size());
  ASSERT_EQ(connectionsPerLoopOnceAt(service.pid(), left), std::vector<int>({0, left}));
  // New connections that stay go to the loop that now serves fewer, until both serve about as
  // many.
  const std::vector<int> more = keptConnectionsOneAtATime(kConnections / 2);
  ASSERT_EQ(more.size(), static_cast<std::size_t>(kConnections / 2));
  const std::vector<int> counts = connectionsPerLoopOnceAt(service.pid(), left + kConnections / 2);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_LE(std::abs(counts[0] - counts[1]), 2) << counts[0] << " and " << counts[1];
  for (const int fd : kept) ::close(fd);
  for (const int fd : more) ::close(fd);
}

TEST(Serving, ConnectionsInAClosingPauseStayWithTheLoopThatTimesThePause) {
  if (!twoProcessorsUsable()) GTEST_SKIP() << "needs two processors for two loops";
  Service service({.processors = 2});
  const std::size_t idle = openDescriptors(service.pid());
  constexpr int kConnections = 8;
  const std::vector<int> fds = keptConnectionsOneAtATime(kConnections);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kConnections));
  ASSERT_EQ(connectionsPerLoopOnceAt(service.pid(), kConnections).size(), 2u);
  // The second loop's connections end: the first serves two more than it, so that a connection
  // waiting for its next request would move there.
  const std::set<int> second = connectionsOfEachLoop(service.pid())[1];
  std::vector<int> kept;
  ASSERT_NO_FATAL_FAILURE(endThoseServedAs(service.pid(), fds, second, kept));
  const int left = static_cast<int>(kept.size());
  ASSERT_EQ(connectionsPerLoopOnceAt(service.pid(), left), std::vector<int>({left, 0}));
  // Answered before their bodies came, these pause before they close, and end when the pause of
  // the loop that holds them has passed, counted off that loop.
  std::vector<int> pausing;
  for (int i = 0; i < kConnections / 2; ++i) {
    pausing.push_back(connectService());
    ASSERT_GE(pausing.back(), 0);
    sendAll(pausing.back(), "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n");
    ASSERT_NE(readUntilClosed(pausing.back(), 1s).find(" 204 "), std::string::npos);
  }
  const std::size_t held = idle + static_cast<std::size_t>(left);
  ASSERT_EQ(descriptorsOnceAt(service.pid(), held), held) << "the pauses did not end";
  // The loops' counts are still right: new connections that stay even them out.
  const std::vector<int> more = keptConnectionsOneAtATime(left);
  ASSERT_EQ(more.size(), static_cast<std::size_t>(left));
  EXPECT_EQ(connectionsPerLoopOnceAt(service.pid(), 2 * left), std::vector<int>({left, left}));
  for (const int fd : kept) ::close(fd);
  for (const int fd : more) ::close(fd);
  for (const int fd : pausing) ::close(fd);
}

TEST(Serving, ConnectionsLeftWithoutMemoryAreClosedAndCountForNoLoop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators would free what the fixture's allocator gave";
#endif
  if (!twoProcessorsUsable()) GTEST_SKIP() << "needs two processors for two loops";
  constexpr int kRefused = 4;
  // The connection that shows the service serving is refused first.
  Service service({.processors = 2,
                   .preload = faultFixture("refuse_memory_after_accept"),
                   .environment = {"REFUSED_ACCEPTS=" + std::to_string(1 + kRefused)}});
  const std::size_t idle = openDescriptors(service.pid());
  for (int i = 0; i < kRefused; ++i) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd, 1s), "") << "connection " << i + 1;
    EXPECT_TRUE(peerClosed(fd, 0ms)) << "connection " << i + 1;
    ::close(fd);
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << "connection " << i + 1 << " is held";
  }
  // Counted for no loop, the refused ones leave the next ones to be spread evenly.
  constexpr int kConnections = 8;
  const std::vector<int> fds = keptConnectionsOneAtATime(kConnections);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(connectionsPerLoopOnceAt(service.pid(), kConnections),
            std::vector<int>({kConnections / 2, kConnections / 2}));
  for (const int fd : fds) ::close(fd);
}

struct KeepAliveCase {
  const char* name;
  std::string request;
  std::string reply;
  bool closes;
};

TEST(Serving, KeepsOrClosesTheConnectionByVersionAndConnectionField) {
  Service service;
  const std::vector<KeepAliveCase> cases = {
      {"1.1 stays open", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n", true},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n",
       true},
      {"1.0 keep-alive", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const KeepAliveCase& c : cases) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    EXPECT_EQ(maskDates(readHeads(fd, 1)), c.reply) << c.name;
    if (c.closes) {
      EXPECT_TRUE(peerClosed(fd)) << c.name;
      // The reply was all taken, so the socket is closed at once, with no closing pause.
      EXPECT_TRUE(lateByteMeetsReset(fd)) << c.name << ": a late byte was taken";
    } else {
      sendAll(fd, c.request);  // the same connection serves the next request
      EXPECT_EQ(maskDates(readHeads(fd, 1)), c.reply) << c.name << ", second request";
    }
    ::close(fd);
  }
}

TEST(Serving, ListensOnTheFirstIpv4AddressOfLocalhostOnly) {
  Service service;
  errno = 0;
  EXPECT_EQ(connectTo("::1", 9000), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
}

// The part of each line after its time stamp.
std::vector<std::string> afterTimes(const std::string& text) {
  std::vector<std::string> result = lines(text);
  for (std::string& line : result) line.erase(0, line.find(" level="));
  return result;
}

TEST(Serving, OnAnIpv6ListenerIpv4PeersAreServedThoughSocketsDefaultToIpv6Only) {
  // This namespace's sockets take IPv6 alone unless they ask otherwise, as some systems set them:
  // a listener on a mapped address cannot be bound by one that does not ask, and one on the
  // unspecified address would not hear IPv4 peers.
  const char* const setting = "/proc/sys/net/ipv6/bindv6only";
  std::ofstream(setting) << "1\n";
  ASSERT_EQ(std::ifstream(setting).get(), '1');
  struct Case {
    const char* hosts;
    std::vector<const char*> peers;
    std::vector<std::string> logged;  // after the time stamps
  };
  const std::string from = " level=info msg=\"Received a heartbeat query from ";
  const std::vector<Case> cases = {
      {"::ffff:127.0.0.1 localhost\n", {"127.0.0.1"}, {from + "127.0.0.1\""}},
      {":: localhost\n", {"127.0.0.1", "::1"}, {from + "127.0.0.1\"", from + "::1\""}},
  };
  for (const Case& c : cases) {
    Service service({.hosts = c.hosts});
    for (const char* peer : c.peers) {
      const int fd = connectTo(peer, 9000);
      ASSERT_GE(fd, 0) << c.hosts << peer;
      sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(maskDates(readUntilClosed(fd)), "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
          << c.hosts << peer;
      ::close(fd);
    }
    EXPECT_EQ(afterTimes(service.waitForLines(c.logged.size())), c.logged) << c.hosts;
  }
}

TEST(Serving, PeerWhoseAddressTextCannotBeSplitGetsItsReplyAndAWarningLine) {
  // An interface's name may hold a bracket: a peer whose zone names it has an address text that
  // the host/port split refuses.
  ASSERT_EQ(std::system("ip link set lo down && ip link set lo name 'l]o' && "
                        "ip link set 'l]o' up && ip -6 addr add fe80::1/64 dev 'l]o' nodad"),
            0);
  Service service({.hosts = ":: localhost\n"});
  const int fd = connectTo("fe80::1%l]o", 9000);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(maskDates(readUntilClosed(fd)),
            "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n");
  const std::string address = "[fe80::1%l]o]:" + std::to_string(localPort(fd));
  ::close(fd);
  EXPECT_EQ(
      afterTimes(service.waitForLines(1)),
      std::vector<std::string>{" level=warning msg=\"Unexpected remote address " + address +
                               ": \\\"address " + address + ": missing port in address\\\"\""});
}

TEST(Starting, SecondInstanceFailsWithOneFatalLineAndStatus1) {
  Service first;
  Service second({.waitUntilServing = false});
  const auto status = second.waitExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::regex fatal(
      R"(time="[^"]+" level=fatal msg="Failed to create HTTP server: failed to setup listener )"
      R"(on addr \\"localhost:9000\\": listen tcp 127\.0\.0\.1:9000: bind: address already in use"
)");
  const std::string text = second.stderrText();
  EXPECT_TRUE(std::regex_match(text, fatal)) << text;

  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
      << "the first instance goes on serving";
  const auto logged = lines(first.waitForLines(1));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(std::regex_match(logged[0], kInfoLine)) << logged[0];
}

// What the descriptors above 2 of a process name, socket and anonymous-inode numbers left out:
// "socket", "anon_inode:[eventpoll]", a path.
std::multiset<std::string> descriptorsAbove2(pid_t pid) {
  std::multiset<std::string> kinds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    if (std::stoi(entry.path().filename()) <= STDERR_FILENO) continue;
    std::error_code failed;
    const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
    kinds.insert(target.starts_with("socket:[") ? "socket" : target);
  }
  return kinds;
}

TEST(Starting, SendsOneReadyNoticeAndKeepsOnlyTheDescriptorsItServesWith) {
  // The test stands for the service manager.
  NotifySocket manager;
  Service service({.processors = 1, .environment = {manager.variable()}});
  EXPECT_EQ(manager.receive(2000ms), "READY=1") << "no readiness notice";
  EXPECT_EQ(manager.receive(100ms), std::nullopt) << "a second datagram";

  // Whatever start-up opened (the backlog's file, the notice's socket, the descriptor borrowed to
  // grow the table) is closed again: the listener, the end of accepting and the loop's epoll set.
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
  const std::multiset<std::string> expected = {"socket", "anon_inode:[eventfd]",
                                               "anon_inode:[eventpoll]"};
  EXPECT_EQ(descriptorsAbove2(service.pid()), expected);
}

TEST(Signals, EndTheServiceByTheirDefaultActionAndAnIgnoredHangUpOrInterruptStaysIgnored) {
  // A launcher that ignores all three passes them on so: the hang-up and the interrupt stay
  // ignored, but the termination signal is not among the two and ends the service all the same.
  Service service({.ignoredAtStart = {SIGHUP, SIGINT, SIGTERM}});
  for (const int sig : {SIGHUP, SIGINT}) {
    service.signal(sig);
    EXPECT_FALSE(service.waitExit(200ms).has_value()) << strsignal(sig) << " ended the service";
  }
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");

  service.signal(SIGTERM);
  const auto status = service.waitExit();
  ASSERT_TRUE(status.has_value()) << "SIGTERM ignored at start kept the service running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;

  // Not ignored at the start, each of them ends the service by itself, without a line; also when
  // the service was started with them blocked.
  for (const bool blocked : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      Service fresh({.blockedSignals = blocked});
      fresh.signal(sig);
      const auto ended = fresh.waitExit();
      ASSERT_TRUE(ended.has_value()) << strsignal(sig) << (blocked ? ", blocked at start" : "");
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == sig) << strsignal(sig);
      EXPECT_EQ(fresh.stderrText(), "") << strsignal(sig);
    }
  }
}

TEST(Signals, EndTheServiceAlsoAsTheFirstProcessOfAPidNamespace) {
  // There the kernel drops signals whose action is the default: the service must end by itself.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Service service({.firstOfPidNamespace = true});
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
        << strsignal(sig);
    service.signal(sig);
    const auto status = service.waitExit();
    ASSERT_TRUE(status.has_value()) << strsignal(sig) << " did not end the service";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + sig)
        << strsignal(sig) << ": wait status " << *status;
  }

  Service ignoring({.ignoredAtStart = {SIGHUP, SIGINT, SIGTERM}, .firstOfPidNamespace = true});
  for (const int sig : {SIGHUP, SIGINT}) {
    ignoring.signal(sig);
    EXPECT_FALSE(ignoring.waitExit(200ms).has_value()) << strsignal(sig) << " ended the service";
  }
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n");
  ignoring.signal(SIGTERM);
  const auto status = ignoring.waitExit();
  ASSERT_TRUE(status.has_value()) << "SIGTERM ignored at start kept the first process running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
}

}  // namespace
}  // namespace heartbeat::e2e
