// The listen backlog rules: first number of somaxconn, fallbacks to 128, the cut on old kernels.
#include "server/net/listen_backlog.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/unit/server/net/open_descriptors.hpp"

namespace heartbeat::net {
namespace {

// Checks how the backlog is derived from two texts, the somaxconn setting and the kernel release,
// first with fixed pairs and then with this machine's own values. The second test feeds the real
// texts through backlogFrom and expects listenBacklog to agree.
TEST(ListenBacklog, FromSomaxconnAndKernelRelease) {
  struct Case {
    std::string_view somaxconn;
    std::string_view release;
    int backlog;
  };
  // The number must start the text: "12abc" gives 12, but a leading space gives 128. Zero and
  // 16777215 also fall back, while 16777214 is kept. Below 4.1 the result is capped at 65535;
  // "4.10.0" is not, so the minor version counts as a number.
  const Case cases[] = {
      {"4096\n", "6.1.0-18-amd64", 4096},
      {"12abc", "6.1.0", 12},
      {"", "6.1.0", 128},
      {"abc\n", "6.1.0", 128},
      {" 4096\n", "6.1.0", 128},
      {"0\n", "6.1.0", 128},
      {"16777214\n", "6.1.0", 16777214},
      {"16777215\n", "6.1.0", 128},
      {"99999999999999999999\n", "6.1.0", 128},
      {"70000\n", "4.0.9", 65535},
      {"70000\n", "3.19.0", 65535},
      {"65535\n", "3.10.0", 65535},
      {"70000\n", "4.1.0", 70000},
      {"70000\n", "4.10.0", 70000},
      {"70000\n", "10.1.0", 70000},
      {"70000\n", "", 70000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backlogFrom(c.somaxconn, c.release), c.backlog)
        << '"' << c.somaxconn << "\" on " << c.release;
  }
}

TEST(ListenBacklog, ThisSystemsComesFromItsFileWhichIsClosedAgain) {
  // Both counts include the descriptor of the directory being listed, so it cancels out.
  const int before = openDescriptorCount();
  const int backlog = listenBacklog();
  EXPECT_EQ(openDescriptorCount(), before) << "the file was left open";
  // Opened only after the second count, which it would otherwise raise.
  std::ifstream file("/proc/sys/net/core/somaxconn");
  const std::string somaxconn{std::istreambuf_iterator<char>(file), {}};
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(backlog, backlogFrom(somaxconn, names.release)) << somaxconn;
}

}  // namespace
}  // namespace heartbeat::net
