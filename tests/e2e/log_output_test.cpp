// End to end: the log line form chosen by where standard error goes, and failing log writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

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

TEST(LogOutput, PipeGetsThePlainForm) {
  Service service({.stderrTo = StderrTo::Pipe});
  EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10);
  const std::string text = service.waitForLines(1);
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\" level=info msg=\"Received a heartbeat query from 127.0.0.1\"\n"),
            std::string::npos)
      << text;
}

TEST(LogOutput, FullDeviceLosesTheLinesButServingGoesOn) {
  Service service({.stderrTo = StderrTo::DevFull});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")), kNoContent10) << i;
  }
  EXPECT_FALSE(service.waitExit(100ms).has_value());
}

TEST(LogOutput, ClosedStderrPipeEndsTheProcessByBrokenPipe) {
  Service service({.stderrTo = StderrTo::Pipe});
  service.closeStderrReader();
  exchange("GET / HTTP/1.0\r\n\r\n");
  const auto status = service.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
}

}  // namespace
}  // namespace heartbeat::e2e
