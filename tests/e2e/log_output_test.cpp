// End to end: the log line form chosen by where standard error goes, and failing log writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

const std::string kNoContent10 = "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n";

TEST(LogOutput, TerminalGetsTheColouredForm) {
  Service service({.stderrTo = StderrTo::Terminal});
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10);
  const std::string text = service.waitForLines(1);
  // 41 characters of message, filled to 44, then the separating space.
  const std::regex line(
      "\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4}\\] Received a heartbeat query from 127\\.0\\.0\\.1    \n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogOutput, TerminalSecondsCountFromTheProcessStartNotFromTheFirstLine) {
  const auto beforeStart = std::chrono::steady_clock::now();
  Service service({.stderrTo = StderrTo::Terminal});
  std::this_thread::sleep_until(beforeStart + 1100ms);
  exchange("GET / HTTP/1.0\r\n\r\n");
  const std::string text = service.waitForLines(1);
  const auto sinceBeforeStart = std::chrono::steady_clock::now() - beforeStart;
  const std::string prefix = "\x1b[36mINFO\x1b[0m[";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The service started after `beforeStart` and wrote its line before now.
  const long shown = std::atol(text.c_str() + prefix.size());
  EXPECT_GE(shown, 1) << text;
  EXPECT_LE(shown, std::chrono::duration_cast<std::chrono::seconds>(sinceBeforeStart).count())
      << text;
}

TEST(LogOutput, PipeGetsThePlainForm) {
  Service service({.stderrTo = StderrTo::Pipe});
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10);
  const std::string text = service.waitForLines(1);
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\" level=info msg=\"Received a heartbeat query from 127.0.0.1\"\n"),
            std::string::npos)
      << text;
}

TEST(LogOutput, NonBlockingStderrPipeThatFillsHoldsTheReplyBackAndLosesNoLine) {
  // Another process sharing the pipe made it non-blocking; its reader has stopped reading.
  Service service({.stderrTo = StderrTo::Pipe,
                   .nonBlockingStderr = true,
                   .pipeCapacity = static_cast<int>(sysconf(_SC_PAGESIZE))});
  // Queries until one gets no reply: its line waits for room in the full pipe, as it would on a
  // blocking one. A page holds about 45 lines; a service that drops lines answers all 100.
  int queries = 0;
  int held = -1;
  while (held < 0 && queries < 100) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    ++queries;
    if (readHeads(fd, 1, 300ms).empty()) {
      held = fd;
    } else {
      ::close(fd);
    }
  }
  ASSERT_GE(held, 0) << "all " << queries
                     << " queries were answered while no line could be written";
  // The reader drains: the held reply follows its line, and every query has its whole line.
  const std::string text = service.waitForLines(static_cast<std::size_t>(queries));
  EXPECT_EQ(maskDates(readHeads(held, 1)), kNoContent10);
  ::close(held);
  const std::regex line(
      "time=\"[^\"]+\" level=info msg=\"Received a heartbeat query from 127\\.0\\.0\\.1\"\n");
  std::size_t lines = 0;
  for (std::sregex_iterator at(text.begin(), text.end(), line), end; at != end; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(queries)) << text;
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lines) << text;
}

// Three queries answered while the service's log writes fail, and the service still running.
void expectServingGoesOn(Service& service) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10) << i;
  }
  const std::optional<int> status = service.waitExit(100ms);
  EXPECT_FALSE(status.has_value()) << "ended with wait status " << *status;
}

TEST(LogOutput, FullDeviceLosesTheLinesButServingGoesOn) {
  Service service({.stderrTo = StderrTo::DevFull});
  expectServingGoesOn(service);
}

TEST(LogOutput, FullDeviceWithoutMemoryForTheFailureReportLosesTheLinesButServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators would free what the fixture's allocator gave";
#endif
  // The report of each failed write is made while no allocation succeeds: the lines wait in the
  // batch of the read that brought their requests, whose end writes them.
  Service service({.stderrTo = StderrTo::DevFull,
                   .preload = faultFixture("refuse_memory_after_failed_log_write")});
  expectServingGoesOn(service);
}

TEST(LogOutput, LogFileAtItsSizeLimitLosesTheLinesButServingGoesOn) {
  // Room for the first line and part of the second; the writes after it fail as too large.
  Service service({.fileSizeLimit = 100});
  expectServingGoesOn(service);
  const std::string text = service.stderrText();
  const std::regex firstLine(
      "time=\"[^\"]+\" level=info msg=\"Received a heartbeat query from 127\\.0\\.0\\.1\"\n[^]*");
  EXPECT_TRUE(std::regex_match(text, firstLine)) << text;
}

TEST(LogOutput, ALineLeftUnmadeForWantOfMemoryLeavesNothingInTheNextLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators would free what the fixture's allocator gave";
#endif
  // The first line's buffer cannot grow once its time key is in: that query goes unanswered and
  // unlogged, and the loop's next line stands whole, with nothing of the one before it.
  Service service({.processors = 1, .preload = faultFixture("refuse_memory_in_first_log_line")});
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10);
  const std::string text = service.waitForLines(1);
  const std::regex line(
      "time=\"[0-9T:+-]+(Z|[0-9:]+)\" level=info msg=\"Received a heartbeat query from "
      "127\\.0\\.0\\.1\"\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogOutput, ClosedStderrPipeEndsTheProcessByBrokenPipe) {
  // Also when the service was started with the signal blocked or ignored.
  const struct {
    const char* start;
    bool blocked;
    std::vector<int> ignored;
  } starts[] = {{"default", false, {}}, {"blocked", true, {}}, {"ignored", false, {SIGPIPE}}};
  for (const auto& start : starts) {
    Service service({.stderrTo = StderrTo::Pipe,
                     .blockedSignals = start.blocked,
                     .ignoredAtStart = start.ignored});
    service.closeStderrReader();
    exchange("GET / HTTP/1.0\r\n\r\n");
    const auto status = service.waitExit();
    ASSERT_TRUE(status.has_value()) << start.start;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << start.start;
  }
  // As PID 1 of a PID namespace, where the kernel drops the signal left to its default action,
  // the service ends as a shell reports a process the signal ended.
  Service first({.stderrTo = StderrTo::Pipe, .firstOfPidNamespace = true});
  first.closeStderrReader();
  exchange("GET / HTTP/1.0\r\n\r\n");
  const auto status = first.waitExit();
  ASSERT_TRUE(status.has_value()) << "the first process of its PID namespace went on";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGPIPE) << *status;
}

}  // namespace
}  // namespace heartbeat::e2e
