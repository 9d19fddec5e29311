// The readiness notice: the one datagram a bound socket receives, at a path or an abstract name.
#include "server/net/ready_notice.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace heartbeat::net {
namespace {

// A datagram socket bound where a service manager would listen, closed and unlinked at the end.
class ManagerSocket {
 public:
  // `name` as NOTIFY_SOCKET writes it: "/path" or "@abstract".
  explicit ManagerSocket(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    std::size_t pathBytes = name_.size() + 1;
    if (name_.front() == '@') {
      address.sun_path[0] = '\0';
      pathBytes = name_.size();
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << std::strerror(errno);
  }
  ~ManagerSocket() {
    stopListening();
    if (name_.front() == '/') unlink(name_.c_str());
  }
  const char* name() const { return name_.c_str(); }
  // Fills the socket's queue of datagrams, as a manager that stopped reading it lets it fill.
  void fillQueue() const {
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un self{};
    socklen_t length = sizeof self;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
    while (sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&self), length) == 1) {
    }
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    close(sender);
  }
  // Closes the socket: a sender still waiting for room in its queue then fails.
  void stopListening() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The datagrams waiting, each as a string; empty when none came.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0)
      out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::string tempDir() {
  char dir[] = "/tmp/ready-notice-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

constexpr std::size_t kSunPath = sizeof(sockaddr_un{}.sun_path);

TEST(ReadyNotice, SendsOneReadyDatagramToAPathOrAnAbstractName) {
  const std::string dir = tempDir();
  const std::string abstract = "@heartbeat-ready-" + std::to_string(getpid());
  // The longest of each: a path with its terminating zero, an abstract name without one, fill
  // the address's room.
  const std::string longestPath = dir + "/" + std::string(kSunPath - 2 - dir.size(), 'n');
  const std::string longestAbstract = abstract + std::string(kSunPath - abstract.size(), 'n');
  for (const std::string& name : {dir + "/notify", abstract, longestPath, longestAbstract}) {
    SCOPED_TRACE(name);
    const ManagerSocket manager(name);
    ASSERT_TRUE(notifyReady(manager.name()).has_value());
    EXPECT_EQ(manager.received(), std::vector<std::string>{"READY=1"});
  }
  rmdir(dir.c_str());
}

TEST(ReadyNotice, AFullQueueFailsTheNoticeAtOnce) {
  using namespace std::chrono_literals;
  const std::string dir = tempDir();
  {
    ManagerSocket manager(dir + "/notify");
    manager.fillQueue();
    auto sending =
        std::async(std::launch::async, [&manager] { return notifyReady(manager.name()); });
    const bool returned = sending.wait_for(2s) == std::future_status::ready;
    if (!returned) manager.stopListening();  // so that a notice waiting for room ends
    const auto result = sending.get();
    EXPECT_TRUE(returned) << "the notice waited for room in the manager's queue";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "notify socket " + dir + "/notify: sendto: resource temporarily unavailable");
  }
  rmdir(dir.c_str());
}

TEST(ReadyNotice, AnnouncedToAFullQueueAtOnceAndDeliveredOnceThereIsRoom) {
  using namespace std::chrono_literals;
  const std::string dir = tempDir();
  {
    ManagerSocket manager(dir + "/notify");
    manager.fillQueue();
    auto announcing = std::async(std::launch::async, [&manager] { announceReady(manager.name()); });
    const bool returned = announcing.wait_for(2s) == std::future_status::ready;
    // The manager reads its queue again: the filling datagrams, then the notice.
    std::vector<std::string> received = manager.received();
    announcing.get();
    EXPECT_TRUE(returned) << "the announcement waited for room in the manager's queue";
    for (int tries = 0; tries < 200 && std::count(received.begin(), received.end(), "READY=1") == 0;
         ++tries) {
      std::this_thread::sleep_for(10ms);
      const std::vector<std::string> more = manager.received();
      received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(std::count(received.begin(), received.end(), "READY=1"), 1);
  }
  rmdir(dir.c_str());
}

TEST(ReadyNotice, NoSocketNamedSendsNothing) {
  EXPECT_TRUE(notifyReady(nullptr).has_value());
  EXPECT_TRUE(notifyReady("").has_value());
}

TEST(ReadyNotice, ErrorsNameTheSocketAndTheCause) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"/nonexistent-dir/notify",
       "notify socket /nonexistent-dir/notify: sendto: no such file or directory"},
      {"relative/notify",
       "notify socket relative/notify: neither an absolute path nor an abstract name"},
      {"/" + std::string(200, 'x'), "notify socket /" + std::string(200, 'x') + ": name too long"},
      // A path as long as the address's room leaves none for its terminating zero.
      {"/" + std::string(kSunPath - 1, 'x'),
       "notify socket /" + std::string(kSunPath - 1, 'x') + ": name too long"},
      {"@" + std::string(kSunPath, 'x'),
       "notify socket @" + std::string(kSunPath, 'x') + ": name too long"},
  };
  for (const auto& c : cases) {
    const auto result = notifyReady(c.name.c_str());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.text);
  }
}

}  // namespace
}  // namespace heartbeat::net
