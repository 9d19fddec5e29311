// Serving ends with an error value, the listener closed: when accepting fails for good, and when
// a loop's thread cannot be started after others have started; the serving callback runs only
// once every loop has started.
#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "server/net/syscall_error.hpp"

namespace heartbeat::http {
namespace {

// A loopback socket bound to a port of the system's choosing; listening unless `listen` is false.
int boundSocket(bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listen && ::listen(fd, 16) != 0) return -1;
  return fd;
}

// Serves on a thread of its own and waits a bounded time for serve to return, counting in
// `servingCalls` the calls of its serving callback. The worker loops serve for the rest of the
// process, so what they use is never destroyed. With `oneProcessor`, the serving thread may run
// on one processor only, so that it serves with one loop.
std::optional<Error> serveBriefly(HttpServer& server, const net::Listener& listener,
                                  std::atomic<int>& servingCalls, bool oneProcessor = false) {
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  std::thread([&server, &listener, &servingCalls, done, oneProcessor] {
    cpu_set_t cpus;
    if (oneProcessor && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      cpu_set_t first;
      CPU_ZERO(&first);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
          CPU_SET(cpu, &first);
          break;
        }
      }
      sched_setaffinity(0, sizeof first, &first);
    }
    done->set_value(server.serve(listener, [&servingCalls] { ++servingCalls; }));
  }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(HttpServer, PermanentAcceptFailureEndsServingWithItsErrorAndClosesTheListener) {
  for (const bool oneLoop : {true, false}) {
    const char* loops = oneLoop ? "one loop" : "a loop for each processor";
    // A bound socket that never listens: every wait reports it, and accept4 fails with EINVAL.
    const int fd = boundSocket(false);
    ASSERT_GE(fd, 0);
    static const Router router;
    static net::Listener listeners[2];
    static HttpServer* servers[2];
    net::Listener& listener = listeners[oneLoop ? 0 : 1];
    listener = {fd, "127.0.0.1:9000"};
    HttpServer*& server = servers[oneLoop ? 0 : 1];
    server = new HttpServer(router);

    static std::atomic<int> servingCalls[2];
    std::atomic<int>& calls = servingCalls[oneLoop ? 0 : 1];
    const std::optional<Error> error = serveBriefly(*server, listener, calls, oneLoop);
    ASSERT_TRUE(error) << loops << ": serving did not end";
    EXPECT_EQ(calls.load(), 1) << loops << ": every loop started, serving began once";
    EXPECT_EQ(error->text(), "accept tcp 127.0.0.1:9000: accept4: invalid argument") << loops;
    EXPECT_EQ(error->sysErrno(), EINVAL) << loops;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << loops << ": the listener is closed";
  }
}

TEST(HttpServer, LoopThreadThatCannotStartEndsServingOnceTheStartedLoopsLetGoOfTheListener) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int loops = CPU_COUNT(&cpus);
  if (loops < 2) GTEST_SKIP() << "one processor: no loop runs on a thread of its own";
  const int fd = boundSocket(true);
  ASSERT_GE(fd, 0);

  // Every thread but the last starts: with three processors or more, loops are accepting when
  // the last one fails. The last of those started comes to its loop late, after the failure:
  // serving ends only once that loop too has let go of the listener.
  static std::atomic<int> starts{0};
  static std::atomic<int> running{0};
  const ThreadStarter startAllButLast = [loops](std::function<void()> body) -> Result<void> {
    const int start = ++starts;
    if (start == loops - 1) return std::unexpected(net::syscallError("pthread_create", EAGAIN));
    std::thread([body = std::move(body), late = start == loops - 2] {
      if (late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++running;
      body();
    }).detach();
    return {};
  };
  static const Router router;
  static net::Listener listener;
  listener = {fd, "127.0.0.1:9000"};
  static HttpServer& server = *new HttpServer(router, startAllButLast);

  static std::atomic<int> servingCalls{0};
  const std::optional<Error> error = serveBriefly(server, listener, servingCalls);
  ASSERT_TRUE(error) << "serving did not end";
  EXPECT_EQ(servingCalls.load(), 0) << "serving began though a loop could not start";
  EXPECT_EQ(error->text(), "start event loop: pthread_create: resource temporarily unavailable");
  EXPECT_EQ(error->sysErrno(), EAGAIN);
  EXPECT_EQ(running.load(), loops - 2) << "the loops started before the failure ran";
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listener is closed";
}

}  // namespace
}  // namespace heartbeat::http
