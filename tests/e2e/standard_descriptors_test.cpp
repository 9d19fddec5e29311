// End to end: a service started with standard descriptors closed holds them on /dev/null and
// serves as if its standard error were /dev/null; one that cannot open /dev/null for them ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

TEST(StandardDescriptors, ClosedAtStartAreHeldOnDevNullAndTheServiceServes) {
  const std::vector<std::vector<int>> cases = {{2}, {0, 1, 2}, {0}, {1}, {0, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name = "closed:";
    for (const int fd : closed) name += " " + std::to_string(fd);
    Service service({.closedAtStart = closed});
    // The first query's log line is written before its reply; the process must outlive it.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
                "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
          << name << ", request " << i + 1;
      const std::optional<int> status = service.waitExit(100ms);
      ASSERT_FALSE(status.has_value()) << name << ": ended with wait status " << *status;
    }
    const std::filesystem::path fds = "/proc/" + std::to_string(service.pid()) + "/fd";
    for (const int fd : closed) {
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(fd), error), "/dev/null")
          << name << ", descriptor " << fd;
    }
  }
}

TEST(StandardDescriptors, ClosedAtStartWithNoDevNullEndWithOneFatalLineAndStatus1) {
  Service service({.closedAtStart = {0}, .waitUntilServing = false, .devHidden = true});
  const std::optional<int> status = service.waitExit();
  ASSERT_TRUE(status.has_value()) << "the service goes on";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  const std::string text = service.stderrText();
  EXPECT_TRUE(std::regex_match(text, std::regex("time=\"[^\"]+\" level=fatal msg=\"Failed to open "
                                                "the standard descriptors: open /dev/null: no such "
                                                "file or directory\"\n")))
      << text;
}

}  // namespace
}  // namespace heartbeat::e2e
