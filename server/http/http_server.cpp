// The HTTP server object: the accept loop with its backoff on temporary errors, and the worker loops.
#include "server/http/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock_text.hpp"
#include "server/net/errno_text.hpp"

namespace heartbeat::http {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryWait{5};
constexpr milliseconds kLongestRetryWait{1000};
// Accepts at most this many connections before handing them to the workers.
constexpr int kAcceptBatch = 64;

// Failures after which accepting is tried again after a wait (an interrupted accept and a peer gone
// while queued are retried at once, before this). Besides running out of descriptors or memory,
// these are the network errors the kernel may report for a connection still queued.
bool isTemporary(int err) {
  switch (err) {
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string acceptErrorText(const net::Listener& listener, int err) {
  return "accept tcp " + listener.address + ": " + net::syscallError("accept4", err).text();
}

// "5ms" ... "640ms", "1s".
std::string durationText(milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

// The HTTP layer's own line: local date and time, then the message; not through the service's logger.
void writeAcceptErrorLine(const std::string& errorText, milliseconds wait) {
  std::string line(currentSecondTexts().slashedLocal());
  line += " http: Accept error: ";
  line += errorText;
  line += "; retrying in ";
  line += durationText(wait);
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Error HttpServer::serve(const net::Listener& listener) {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>(handler_));
    workers_.back()->start();
  }
  std::vector<std::vector<AcceptedSocket>> batches(count);
  const auto handBatches = [&] {
    for (unsigned i = 0; i < count; ++i) {
      if (batches[i].empty()) continue;
      workers_[i]->hand(batches[i]);
      batches[i].clear();
    }
  };

  unsigned nextWorker = 0;
  milliseconds wait{0};
  for (;;) {
    pollfd readable{listener.fd, POLLIN, 0};
    ::poll(&readable, 1, -1);
    for (int i = 0; i < kAcceptBatch; ++i) {
      AcceptedSocket socket;
      socklen_t length = sizeof socket.peer;
      socket.fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&socket.peer), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (socket.fd >= 0) {
        wait = milliseconds{0};
        batches[nextWorker].push_back(socket);
        nextWorker = (nextWorker + 1) % count;
        continue;
      }
      const int err = errno;
      if (err == EAGAIN) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      handBatches();
      if (!isTemporary(err)) {
        ::close(listener.fd);
        return Error(acceptErrorText(listener, err), err);
      }
      wait = wait.count() == 0 ? kFirstRetryWait : std::min(wait * 2, kLongestRetryWait);
      writeAcceptErrorLine(acceptErrorText(listener, err), wait);
      std::this_thread::sleep_for(wait);
    }
    handBatches();
  }
}

}  // namespace heartbeat::http
