// End to end: running out of descriptors makes accepting back off and resume by itself, with memory
// short as well, and a service left without descriptors for its event loops ends with an error
// line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// Opens `count` connections at once, a burst that takes every descriptor the service has left
// and queues the rest.
std::vector<int> connectBurst(unsigned long count) {
  std::vector<int> held;
  for (unsigned long i = 0; i < count; ++i) {
    const int fd = connectService();
    if (fd < 0) break;
    held.push_back(fd);
  }
  return held;
}

// The wait of each accept error line in `text`, past the queries' lines; "bad line: ..." for a
// line of any other form.
std::vector<std::string> acceptErrorWaits(const std::string& text) {
  const std::regex line(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: )"
      R"(accept tcp 127\.0\.0\.1:9000: accept4: too many open files; retrying in ([0-9]+ms|1s))");
  std::vector<std::string> waits;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string one = text.substr(start, end - start);
    if (one.find(" level=info msg=\"Received a heartbeat query from ") != std::string::npos)
      continue;
    std::smatch match;
    waits.push_back(std::regex_match(one, match, line) ? match[1].str() : "bad line: " + one);
  }
  return waits;
}

TEST(AcceptBackoff, WaitsOfFailuresInARowDoubleTo1sAndSuccessesStartTheNextRunAt5ms) {
  // Room for the service's own descriptors (standard ones, listener, two per worker loop) and a
  // few connections; the burst holds more connections than that, the rest wait in the queue.
  const unsigned long limit = 2 * std::max(1u, std::thread::hardware_concurrency()) + 16;
  Service service({.fileLimit = limit});
  const std::vector<std::string> run = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                        "160ms", "320ms", "640ms", "1s"};

  const long before = processorTicks(service.pid());
  std::vector<int> held = connectBurst(limit + 64);
  ASSERT_EQ(held.size(), limit + 64);
  service.waitForLines(run.size());
  // The run's waits last over a second, and no loop watches the listener during them: one that
  // still did would be woken for the queued connections again and again.
  const long used = processorTicks(service.pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << used << " ticks spent in the waits";
  // During the 1 s wait the service is given a few more descriptors, while connections still
  // queue: when the wait ends every loop accepts at once, the first calls succeed and later ones
  // fail, some of them while calls that succeed are still under way. Nothing closes meanwhile.
  rlimit more{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &more), 0);
  more.rlim_cur += 40;
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &more, nullptr), 0);
  const std::vector<std::string> waits = acceptErrorWaits(service.waitForLines(run.size() + 3));
  for (const int fd : held) ::close(fd);
  ASSERT_GE(waits.size(), run.size() + 3);
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + run.size()), run)
      << "every loop fails at once, yet the waits run as in a single loop";
  EXPECT_EQ(std::vector(waits.begin() + run.size(), waits.begin() + run.size() + 3),
            std::vector<std::string>({"5ms", "10ms", "20ms"}))
      << "the successes reset the wait, and only those that began after the failures";

  const std::string reply = exchange("GET / HTTP/1.0\r\n\r\n", 3s);
  EXPECT_EQ(maskDates(reply), "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
      << "accepting resumes without a restart";
}

TEST(AcceptBackoff, ConnectionsAcceptedBeforeTheFailuresAreServedWhileAcceptingWaits) {
  // One loop, so that the loop that waits to accept again is the one serving the kept connection.
  const unsigned long limit = 16;
  Service service({.fileLimit = limit, .processors = 1});
  const int kept = connectService();
  ASSERT_GE(kept, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string reply = "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n";
  sendAll(kept, request);
  ASSERT_EQ(maskDates(readHeads(kept, 1)), reply);

  std::vector<int> held = connectBurst(limit + 16);
  // The query's line, then the run of waits up to the first of 1s, which has just begun.
  const std::vector<std::string> run = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                        "160ms", "320ms", "640ms", "1s"};
  ASSERT_EQ(acceptErrorWaits(service.waitForLines(1 + run.size())), run);
  sendAll(kept, request);
  EXPECT_EQ(maskDates(readHeads(kept, 1)), reply);
  // Answered within that wait: its line comes right after the run, before the wait's end brings
  // the next accept error.
  const std::string text = service.stderrText();
  EXPECT_EQ(acceptErrorWaits(text), run) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + static_cast<long>(run.size())) << text;
  for (const int fd : held) ::close(fd);
  ::close(kept);
}

TEST(AcceptBackoff, FailuresWithoutMemoryForTheirLinesStillWriteThemAndAcceptingResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators would free what the fixture's allocator gave";
#endif
  // After the connection that shows the service serving, three calls in a row fail for want of
  // descriptors, each while its loop can allocate nothing until its next call: descriptors and
  // address space run short together, as under a storm of peers holding large heads. Their lines
  // are the service's first, yet the time zone (three hours east) was loaded before.
  Service service({.preload = faultFixture("refuse_memory_after_failed_accept"),
                   .environment = {"ACCEPTED_BEFORE_FAILURES=1", "FAILED_ACCEPTS=3", "TZ=EAST-3"}});
  const int fd = connectService();
  ASSERT_GE(fd, 0);
  const std::string text = service.waitForLines(3);
  const std::optional<int> status = service.waitExit(100ms);
  ASSERT_FALSE(status.has_value()) << "ended with wait status " << *status << "\n" << text;
  EXPECT_EQ(acceptErrorWaits(text), std::vector<std::string>({"5ms", "10ms", "20ms"})) << text;
  sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(maskDates(readUntilClosed(fd)), "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
      << "accepting resumes after the waits";
  ::close(fd);
  const std::string lines = service.waitForLines(3 + 1);
  EXPECT_NE(lines.find("+03:00\" level=info msg=\"Received a heartbeat query"), std::string::npos)
      << "the lines keep the local time:\n"
      << lines;
}

TEST(AcceptBackoff, TooFewDescriptorsForTheEventLoopsEndServingWithAnErrorLineAndNoReadyNotice) {
  // Limits from too few descriptors for the program itself up to enough to serve: each fails to
  // load (127), fails creating the server (1), fails starting its loops (0) or serves; none may
  // end the process any other way. Only the one that serves tells a service manager it is ready:
  // a manager told so by one whose loops failed would count a start that never served.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's own checks need descriptors at these limits";
#endif
  const std::regex startFailed(
      R"(time="[^"]+" level=error msg="Failed to serve HTTP server: start event loop: )"
      R"([a-z_0-9]+: too many open files"\n)");
  bool sawStartFailure = false;
  for (unsigned long limit = 4; limit <= 32; ++limit) {
    NotifySocket manager;
    Service service({.fileLimit = limit,
                     .processors = 2,
                     .waitUntilServing = false,
                     .environment = {manager.variable()}});
    const std::optional<int> status = service.waitExit(500ms);
    const std::string text = service.stderrText();
    const std::optional<std::string> notice = manager.receive(status ? 0ms : 2000ms);
    if (!status) {
      EXPECT_EQ(notice, "READY=1") << "limit " << limit << ": serving, but not announced";
      EXPECT_EQ(text, "") << "limit " << limit << ": serving, but it logged";
      // The first limit that serves leaves the loops a descriptor for a connection.
      EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
                "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
          << "limit " << limit << ": running, but it answers nothing";
      EXPECT_EQ(service.waitForLines(1, 1s).find("Accept error"), std::string::npos)
          << "limit " << limit << ": " << service.stderrText();
      break;
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "limit " << limit << ": status " << *status << "\n" << text;
    EXPECT_EQ(notice, std::nullopt)
        << "limit " << limit << ": announced ready, then ended: " << text;
    switch (WEXITSTATUS(*status)) {
      case 127:
        break;
      case 1:
        EXPECT_NE(text.find("level=fatal msg=\"Failed to create HTTP server: "), std::string::npos)
            << text;
        break;
      default:
        EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
        EXPECT_TRUE(std::regex_match(text, startFailed)) << "limit " << limit << ": " << text;
        sawStartFailure = true;
    }
  }
  EXPECT_TRUE(sawStartFailure);
}

}  // namespace
}  // namespace heartbeat::e2e
