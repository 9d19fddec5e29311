// Serving ends when accepting fails for good: the error names the listener and the call, and the
// listener is closed.
#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace heartbeat::http {
namespace {

TEST(HttpServer, PermanentAcceptFailureEndsServingWithItsErrorAndClosesTheListener) {
  // A bound socket that never listens: every wait reports it, and accept4 fails with EINVAL.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The worker loops serve for the rest of the process, so what they use is never destroyed.
  static const Router router;
  static net::Listener listener;
  listener = {fd, "127.0.0.1:9000"};
  static HttpServer& server = *new HttpServer(router);

  const Error error = server.serve(listener);
  EXPECT_EQ(error.text(), "accept tcp 127.0.0.1:9000: accept4: invalid argument");
  EXPECT_EQ(error.sysErrno(), EINVAL);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the listener is closed";
}

}  // namespace
}  // namespace heartbeat::http
