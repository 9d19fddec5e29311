// Runs one session over one socket: reads when readable, feeds the session, sends, closes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/kept_bytes.hpp"
#include "server/http/session.hpp"

namespace heartbeat::http {

class Worker;

// Owned by its worker from accept to close; it deletes itself on the one path that closes it.
class Connection {
 public:
  // Takes over `fd`, accepted by `accepting`, and serves it at once, as its request usually came
  // with it. Once it has to wait for a request, it may move to a loop that serves fewer.
  static void start(Worker& accepting, int fd, const sockaddr_in6& peer);

  // The worker's count of servings when it last served this connection; 0 until then.
  std::uint32_t lastServed() const { return lastServed_; }
  void markServed(std::uint32_t serving) { lastServed_ = serving; }
  // Asks the processor to fetch the whole object into its cache, without waiting for it.
  void prefetch() const {
    const auto* bytes = reinterpret_cast<const char*>(this);
    for (std::size_t at = 0; at < sizeof *this; at += kCacheLine) __builtin_prefetch(bytes + at);
    __builtin_prefetch(bytes + sizeof *this - 1);
  }
  // Readiness of the socket (epoll events).
  void onEvent(Worker& worker, std::uint32_t events);
  // Sends the whole reply its last read was answered with, kept meanwhile in the loop's burst;
  // the connection reads on, or waits for the socket to take the rest of it first.
  void sendFromBurst(Worker& worker, std::string_view reply);
  // Takes the socket out of the epoll set, closes it and deletes the connection (the closing pause
  // has passed, or it cannot be served); `worker` is the one serving it.
  void end(Worker& worker);

 private:
  static constexpr std::size_t kCacheLine = 64;

  // Ends the connection unanswered, with what its output buffer holds.
  void dropOutputAndEnd(Worker& worker);

  enum class State : unsigned char { Reading, Flushing, Pausing };
  // What the worker's epoll waits for on this socket; a connection answered and closed on the
  // bytes that came with it is never registered at all.
  enum class Watching : unsigned char { Nothing, Readable, Writable };

  Connection(int fd, const sockaddr_in6& peer) : fd_(fd), peer_(peer) {}

  // Runs `step` of serving the connection, and ends the connection should memory its bytes need
  // be refused.
  template <class Step>
  void serve(Worker& worker, Step step);

  void readAndFeed(Worker& worker);
  // Feeds the session `total` bytes from `base` (the kept ones first) and keeps what it leaves;
  // absent when there is no memory to keep it.
  std::optional<FeedResult> feed(Worker& worker, char* base, std::size_t total);
  // Feeds the kept bytes (maybe none) again, for the next piece of a reply that goes on.
  std::optional<FeedResult> feedKept(Worker& worker);
  // Sends what the worker's output buffer holds, keeping what the socket would not take; a long
  // reply's next piece waits for the loop's next round. Without `fed` (no memory for what the
  // peer sent) the connection ends instead, unanswered.
  void send(Worker& worker, std::optional<FeedResult> fed);
  // Sends `bytes`, keeping in `unsent_` what the socket would not take; false when the connection
  // has failed.
  bool sendOrKeep(std::string_view bytes);
  // Waits for the socket to take more: the unsent rest, or the next piece of a long reply.
  void flushLater(Worker& worker, Next next);
  // Sends the unsent rest, if any, then the next piece of a long reply or what comes after it.
  void flushUnsent(Worker& worker);
  // Acts on the session's decision once everything is sent.
  void proceed(Worker& worker, Next next);
  // Keeps what the session left of `read` after `consumed` bytes, for the next read to add to;
  // false when there is no memory for it.
  bool keepUnconsumed(std::string_view read, std::size_t consumed);
  void discardIncoming(Worker& worker, std::size_t budget);
  // Makes the worker wait for `what`; false when it cannot, and the connection has ended. A
  // connection waiting to read that no loop watches yet may go to another loop's epoll set
  // instead, which serves it from then on: nothing here may touch it after that.
  bool waitFor(Worker& worker, Watching what);

  int fd_;  // -1 once given back early, during a closing pause the peer has left
  State state_ = State::Reading;
  Next afterFlush_ = Next::Read;
  Watching watching_ = Watching::Nothing;
  // The last read filled its buffer, so more bytes may already wait on the socket.
  bool moreMayWait_ = false;
  Session session_;
  sockaddr_in6 peer_;
  std::uint32_t lastServed_ = 0;
  // Bytes received and not yet consumed (a partial head); absent while none are.
  std::unique_ptr<KeptBytes> unconsumed_;
  // Output the socket has not taken yet; absent while none is (also while Flushing between two
  // pieces of a long reply).
  std::unique_ptr<std::string> unsent_;
};

}  // namespace heartbeat::http
