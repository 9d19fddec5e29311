// End to end: a service started with standard descriptors closed holds them on /dev/null and
// serves as if its standard error were /dev/null.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

}  // namespace
}  // namespace heartbeat::e2e
