// One loop's watch on the shared listener: a temporary failure pauses accepting with its line,
// the end of the pause accepts what was queued, the queue's length is read off the kernel, and a
// listener that cannot be watched again ends accepting for every loop with an error, the first
// reason given; accept4's failures are sorted by their error number.
#include "server/http/shared_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_description.hpp"

namespace heartbeat::http {
namespace {

class ListenerWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    listener_ = {fd, "127.0.0.1:" + std::to_string(ntohs(address_.sin_port))};
    auto shared = SharedListener::open(
        listener_, [this] { return now_; },
        [this](std::string_view line) { lines_.emplace_back(line); });
    ASSERT_TRUE(shared);
    shared_ = std::move(*shared);
    watch_.emplace(*shared_);
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd_, 0);
    ASSERT_TRUE(watch_->start(epollFd_));
  }
  void TearDown() override {
    for (const int fd : clients_) ::close(fd);
    ::close(epollFd_);
    if (listener_.fd >= 0) ::close(listener_.fd);
  }

  void connectClient() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients_.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
  }

  // The listener reports ready while the process has no free descriptor: accept4 fails with
  // EMFILE, and the watch pauses accepting.
  void failForWantOfDescriptors() {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const std::optional<Accepted> accepted = watch_->ready();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_FALSE(accepted);
  }

  // The tags of the entries the loop's epoll set reports ready now.
  std::vector<void*> readyTags() {
    epoll_event events[4];
    const int n = epoll_wait(epollFd_, events, 4, 0);
    std::vector<void*> tags;
    for (int i = 0; i < n; ++i) tags.push_back(events[i].data.ptr);
    return tags;
  }

  std::string line(const std::string& wait) const {
    return "http: Accept error: accept tcp " + listener_.address +
           ": accept4: too many open files; retrying in " + wait;
  }

  sockaddr_in address_{};
  net::Listener listener_;
  std::int64_t now_ = 1000;
  std::vector<std::string> lines_;
  std::unique_ptr<SharedListener> shared_;
  std::optional<ListenerWatch> watch_;
  int epollFd_ = -1;
  std::vector<int> clients_;
};

TEST_F(ListenerWatchTest, TheEndOfAPauseAcceptsWhatWasQueued) {
  connectClient();
  failForWantOfDescriptors();
  EXPECT_EQ(lines_, std::vector<std::string>{line("5ms")});
  EXPECT_EQ(watch_->resumesAt(), 1005);
  EXPECT_TRUE(readyTags().empty()) << "the paused listener is out of the epoll set";

  EXPECT_FALSE(watch_->resumeIfDue(1004)) << "not yet due";
  now_ = 1005;
  const std::optional<Accepted> accepted = watch_->resumeIfDue(now_);
  ASSERT_TRUE(accepted) << "the queued connection is accepted on resuming";
  ::close(accepted->fd);
  EXPECT_EQ(watch_->resumesAt(), -1);

  connectClient();
  ASSERT_EQ(readyTags().size(), 1u) << "the listener is watched again";
  EXPECT_TRUE(watch_->isListener(readyTags()[0]));
}

TEST_F(ListenerWatchTest, CountsTheConnectionsQueuedOnTheListener) {
  EXPECT_EQ(watch_->queued(), 0u);
  for (int i = 0; i < 3; ++i) connectClient();
  EXPECT_EQ(watch_->queued(), 3u);
  const std::optional<Accepted> accepted = watch_->ready();
  ASSERT_TRUE(accepted);
  ::close(accepted->fd);
  EXPECT_EQ(watch_->queued(), 2u) << "an accepted connection is no longer queued";
}

TEST_F(ListenerWatchTest, AListenerThatCannotBeWatchedAgainEndsAcceptingForEveryLoop) {
  failForWantOfDescriptors();
  ASSERT_EQ(lines_, std::vector<std::string>{line("5ms")});
  // While accepting pauses, the epoll set comes to refuse the listener, which itself stays sound.
  epoll_event event{};
  event.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(epollFd_, EPOLL_CTL_ADD, listener_.fd, &event), 0);

  now_ = 1005;
  EXPECT_FALSE(watch_->resumeIfDue(now_));
  EXPECT_TRUE(shared_->ended());
  const std::vector<void*> tags = readyTags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_TRUE(watch_->isEnd(tags[0])) << "every loop is woken to let go of the listener";
  const Error error = shared_->finish(0);
  EXPECT_EQ(error.text(), "resume accepting: epoll_ctl: file exists");
  EXPECT_EQ(error.sysErrno(), EEXIST);
  EXPECT_EQ(::fcntl(listener_.fd, F_GETFD), -1) << "the listener is closed";
  listener_.fd = -1;
}

TEST_F(ListenerWatchTest, AcceptingEndsForTheFirstReasonGiven) {
  // A loop thread that cannot start and an accept4 failing for good may both end accepting; the
  // error line names the first.
  shared_->end(Error("start event loop: pthread_create: resource temporarily unavailable"));
  shared_->end(shared_->acceptError(EBADF));
  EXPECT_EQ(shared_->finish(0).text(),
            "start event loop: pthread_create: resource temporarily unavailable");
  listener_.fd = -1;
}

TEST_F(ListenerWatchTest, AnAddressTooLongForTheErrorTextIsCutShort) {
  // No bound address is that long; the text still stays within its room.
  const std::string address(net::kPeerAddressTextMax + 40, 'a');
  net::Listener odd{listener_.fd, address};
  auto shared = SharedListener::open(
      odd, [] { return 0; }, [](std::string_view) {});
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->acceptErrorText(EMFILE).view(),
            "accept tcp " + address.substr(0, net::kPeerAddressTextMax) +
                ": accept4: too many open files");
}

TEST(SharedListener, AcceptFailuresAreRetriedAtOnceWaitedOnOrEndAcceptingByTheirErrorNumber) {
  using enum SharedListener::Failure;
  struct Case {
    int err;
    SharedListener::Failure failure;
  };
  const std::vector<Case> cases = {
      // Interrupted, or the peer went away while queued: at once, without a line.
      {EINTR, RetryNow},
      {ECONNABORTED, RetryNow},
      // Out of descriptors or memory, or a queued connection's network error: a line and a wait.
      {EMFILE, Temporary},
      {ENFILE, Temporary},
      {ETIMEDOUT, Temporary},
      {ECONNRESET, Temporary},
      {ENOBUFS, Temporary},
      {ENOMEM, Temporary},
      {ENETDOWN, Temporary},
      {EPROTO, Temporary},
      {ENOPROTOOPT, Temporary},
      {EHOSTDOWN, Temporary},
      {ENONET, Temporary},
      {EHOSTUNREACH, Temporary},
      {EOPNOTSUPP, Temporary},
      {ENETUNREACH, Temporary},
      // The listener itself is broken: serving ends.
      {EBADF, Permanent},
      {ENOTSOCK, Permanent},
      {EINVAL, Permanent},
      {EFAULT, Permanent},
      {EPERM, Permanent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharedListener::classify(c.err), c.failure) << errnoText(c.err);
  }
}

}  // namespace
}  // namespace heartbeat::http
