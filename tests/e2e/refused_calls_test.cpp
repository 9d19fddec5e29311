// End to end: system calls the kernel seldom refuses, refused by a preloaded fault fixture. A
// connection its loop's epoll set cannot take is closed and the service serves on; a wait that
// fails other than by an interruption ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

struct UnwatchedCase {
  const char* name;
  std::string request;
  std::string reply;
};

TEST(RefusedCalls, ConnectionsTheEpollSetCannotTakeAreClosedAndTheServiceServesOn) {
  Service service({.preload = faultFixture("refuse_connection_watch")});
  const std::size_t idle = openDescriptors(service.pid());
  const std::vector<UnwatchedCase> cases = {
      // Answered, it would wait for its next request.
      {"kept alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      // Answered, it would take the rest of the body during a closing pause.
      {"body still due", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n"},
      // Closed at once, watched never: serving goes on after the others.
      {"closing", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n"},
  };
  for (const UnwatchedCase& c : cases) {
    // The request is there when the connection is accepted: one the service found nothing on
    // would be closed at once, waiting for it.
    service.stop();
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    service.signal(SIGCONT);
    EXPECT_EQ(maskDates(readHeads(fd, 1)), c.reply) << c.name;
    EXPECT_TRUE(peerClosed(fd)) << c.name;
    EXPECT_EQ(descriptorsOnceAt(service.pid(), idle), idle) << c.name << ": its socket is held";
    // Past the closing pause the connection would have had.
    const std::optional<int> status = service.waitExit(1s);
    ASSERT_FALSE(status.has_value()) << c.name << ": ended with wait status " << *status;
    ::close(fd);
  }
}

struct FailedWaitCase {
  int error;
  int failures;  // of the first waits
  bool ends;     // by SIGABRT, else the service serves
};

TEST(RefusedCalls, WaitsInterruptedAreWaitedAgainAndOtherFailuresEndTheProcess) {
  const FailedWaitCase cases[] = {{EINTR, 3, false}, {EINVAL, 1, true}, {EBADF, 1, true}};
  for (const FailedWaitCase& c : cases) {
    const std::string name = std::string("errno ") + std::to_string(c.error);
    Service service({.waitUntilServing = !c.ends,
                     .preload = faultFixture("fail_waits"),
                     .environment = {"FAILED_WAITS=" + std::to_string(c.failures),
                                     "WAIT_ERRNO=" + std::to_string(c.error)}});
    if (c.ends) {
      const std::optional<int> status = service.waitExit(5s);
      ASSERT_TRUE(status.has_value()) << name << ": the service goes on";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT)
          << name << ": wait status " << *status;
    } else {
      EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
                "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
          << name;
    }
  }
}

}  // namespace
}  // namespace heartbeat::e2e
