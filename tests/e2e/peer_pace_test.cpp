// End to end: a peer that stops sending part way (a half-close) gets the reply of what it sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// What arrives after `request` and the client's half-close, up to the service's close. `paced`:
// the client waits before the request and before its end, so that each reaches a service that
// has found nothing more to read and is waiting.
std::string replyToHalfClosed(const std::string& request, bool paced) {
  const int fd = connectService();
  if (fd < 0) return "connect failed";
  if (paced) std::this_thread::sleep_for(50ms);
  sendAll(fd, request);
  if (paced) std::this_thread::sleep_for(50ms);
  ::shutdown(fd, SHUT_WR);
  std::string reply = maskDates(readUntilClosed(fd));
  if (!peerClosed(fd, 0ms)) reply += " <still open>";
  ::close(fd);
  return reply;
}

TEST(PeerPace, HalfCloseAtEachPhaseGetsTheReplyOfWhatCameThenTheClose) {
  Service service;
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string ok = "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  const std::string okClose =
      "HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"before any byte", "", ""},
      {"in the request line", "GET / HT", bad},
      {"in the header section", "GET / HTTP/1.1\r\nHost: a\r\n", bad},
      {"after a head, a partial one", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /", ok + bad},
      {"after two heads", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
       ok + ok},
      {"in a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", okClose},
      {"in a chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", okClose},
  };
  for (const bool paced : {false, true}) {
    for (const Case& c : cases) {
      EXPECT_EQ(replyToHalfClosed(c.request, paced), c.reply)
          << c.name << (paced ? ", paced" : ", at once");
    }
  }
}

}  // namespace
}  // namespace heartbeat::e2e
