// One event-loop thread: the connections handed to it, their readiness waits and their closing pauses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/http/router.hpp"

namespace heartbeat::http {

class Connection;

// A socket fresh from accept4, with its peer's address (IPv4 or IPv6).
struct AcceptedSocket {
  int fd = -1;
  sockaddr_in6 peer{};
};

class Worker {
 public:
  explicit Worker(const Router& router);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the loop on a thread of its own, which runs for the rest of the process.
  void start();

  // Called by the accept loop: queues the sockets; the worker is woken once for the batch.
  void hand(std::span<const AcceptedSocket> batch);

  // What the connections of this worker share; used only on the worker's thread.
  const Router& router() const { return router_; }
  // The read buffer: free whenever no read is in progress.
  std::span<char> scratch() { return scratch_; }
  // The output buffer: empty whenever no response is being built or sent.
  std::string& out() { return out_; }
  void watch(Connection* connection, int fd, std::uint32_t events);
  void rewatch(Connection* connection, int fd, std::uint32_t events);
  void unwatch(int fd);
  // Calls connection->end() once the closing pause has passed.
  void afterClosingPause(Connection* connection);

 private:
  void loop();
  void takeHandedSockets();
  // Ends the closing pauses that are over; returns the epoll timeout until the next one.
  int expirePauses();

  const Router& router_;
  int epollFd_ = -1;
  int wakeFd_ = -1;

  std::mutex handedMutex_;
  std::vector<AcceptedSocket> handed_;
  std::vector<AcceptedSocket> taking_;

  std::vector<char> scratch_;
  std::string out_;
  // Closing pauses all last the same, so they end in the order they began.
  std::deque<std::pair<std::int64_t, Connection*>> pauses_;
};

}  // namespace heartbeat::http
