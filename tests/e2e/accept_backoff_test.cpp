// End to end: running out of descriptors makes accepting back off and resume by itself, and a
// service left without descriptors for its event loops ends with an error line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

TEST(AcceptBackoff, TooManyOpenFilesWaitsDoublingThenResumes) {
  // Room for the service's own descriptors (standard ones, listener, two per worker loop) and a
  // few connections; the test holds connections until the service can accept no more.
  const unsigned long limit = 2 * std::max(1u, std::thread::hardware_concurrency()) + 16;
  Service service({.fileLimit = limit});

  std::vector<int> held;
  std::string text;
  for (unsigned long i = 0; i < limit && text.find("Accept error") == std::string::npos; ++i) {
    const int fd = connectService();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    std::this_thread::sleep_for(5ms);
    text = service.stderrText();
  }
  text = service.waitForLines(4);
  for (const int fd : held) ::close(fd);

  const std::string reply = exchange("GET / HTTP/1.0\r\n\r\n", 3s);
  EXPECT_EQ(maskDates(reply), "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
      << "accepting resumes without a restart";

  const std::regex line(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: )"
      R"(accept tcp 127\.0\.0\.1:9000: accept4: too many open files; retrying in ([0-9]+ms|1s))");
  const std::vector<std::string> waits = {"5ms", "10ms", "20ms", "40ms"};
  std::size_t start = 0;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << text;
    std::smatch match;
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, match, line)) << one;
    EXPECT_EQ(match[1], waits[i]);
    start = end + 1;
  }
}

TEST(AcceptBackoff, TooFewDescriptorsForTheEventLoopsEndServingWithAnErrorLine) {
  // Limits from too few descriptors for the program itself up to enough to serve: each fails to
  // load (127), fails creating the server (1), fails starting its loops (0) or serves; none may
  // end the process any other way.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's own checks need descriptors at these limits";
#endif
  const std::regex startFailed(
      R"(time="[^"]+" level=error msg="Failed to serve HTTP server: start event loop: )"
      R"([a-z_0-9]+: too many open files"\n)");
  bool sawStartFailure = false;
  for (unsigned long limit = 4; limit <= 32; ++limit) {
    Service service({.fileLimit = limit, .processors = 2, .waitUntilServing = false});
    const std::optional<int> status = service.waitExit(500ms);
    const std::string text = service.stderrText();
    if (!status) {
      EXPECT_EQ(text, "") << "limit " << limit << ": serving, but it logged";
      break;
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "limit " << limit << ": status " << *status << "\n" << text;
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
