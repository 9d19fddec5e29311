// One event loop: accepting its share of connections, their readiness waits and closing pauses.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/http/reply_burst.hpp"
#include "server/http/router.hpp"
#include "server/http/shared_listener.hpp"

struct epoll_event;

namespace heartbeat::http {

class Connection;

// Every worker waits on the one listener (each wake-up goes to one waiting worker) and serves the
// connections it accepted, or hands them to a loop that serves fewer, until they close.
class Worker {
 public:
  // `loops` holds every worker of the server, this one among them, once they all start. Fails
  // when the loop's epoll set cannot be made or cannot watch the listener.
  static Result<std::unique_ptr<Worker>> create(const Router& router, SharedListener& listener,
                                                const std::vector<std::unique_ptr<Worker>>& loops);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs the loop for the rest of the process; once accepting has ended, it serves the connections
  // it holds.
  void run() { loop(false); }
  // Runs the loop until accepting has ended for good.
  void runUntilAcceptingEnds() { loop(true); }

  // What the connections of this worker share; used only on the worker's thread.
  const Router& router() const { return router_; }
  // The read buffer: free whenever no read is in progress.
  std::span<char> scratch() { return {scratch_.get(), kScratchSize}; }
  // How much one read of a connection's requests may take in the current wait. The connections
  // ready together share a fixed amount, so a peer pipelining thousands of requests is served a
  // few dozen at a time between the others: every request of a read is answered before the loop
  // turns to the next connection, and a whole scratch buffer of them would keep a fresh client
  // waiting behind each such peer for milliseconds.
  std::size_t readRoom() const { return readRoom_; }
  // The output buffer: empty whenever no response is being built or sent.
  std::string& out() { return out_; }
  // Empties the output buffer once its bytes are sent or kept elsewhere; what an unusually large
  // reply made it take is given back.
  void outputDone() {
    if (!out_.empty()) ++replies_;
    if (out_.capacity() > kOutputKept) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }
  // Keeps the whole reply the output buffer holds for `connection`, to send with the other replies
  // of its burst, and empties the buffer; false when the reply is too large to keep, and goes at
  // once. Throws std::bad_alloc, keeping nothing, when memory is refused.
  bool keepForBurst(Connection* connection) {
    if (out_.size() > ReplyBurst::kReplyMost) return false;
    burst_.keep(connection, out_);
    outputDone();
    return true;
  }
  // Adds `fd` to the epoll set; false when the system refuses.
  bool watch(Connection* connection, int fd, std::uint32_t events);
  void rewatch(Connection* connection, int fd, std::uint32_t events);
  void unwatch(int fd);
  // Ends the connection once the closing pause has passed.
  void afterClosingPause(Connection* connection);
  // A connection this worker served has closed; any thread may call it.
  void connectionEnded() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  // The worker to serve from now on a connection this one accepted and that now waits for its
  // next request: this one, unless another serves at least kConnectionSpread fewer connections,
  // in which case the connection is counted there from now on.
  Worker& rehome();

 private:
  Worker(const Router& router, SharedListener& listener,
         const std::vector<std::unique_ptr<Worker>>& loops, int epollFd)
      : router_(router), listener_(listener), loops_(loops), epollFd_(epollFd) {}

  void loop(bool untilAcceptingEnds);
  // epoll_wait on the loop's set, after a short nap when `nap` says the last wait reported only a
  // few of the connections the loop holds and nothing is due at once.
  int waitForEvents(epoll_event* events, int capacity, int timeout, bool nap);
  // How many connections this loop has served since the one `tag` names was last served. The
  // connection is fetched into the cache meanwhile, as it is about to be served.
  std::uint32_t servingsSince(const void* tag) const;
  // The listener is ready, in a wait that reported `reported` events: accepts what has queued,
  // up to half that many connections (at least one), or up to kAcceptsPerWakeMost while at least
  // kStormQueue more are queued (a queue looked at now and then while it is short).
  void acceptQueued(int reported);
  // Serves a connection accepted here at once, on the bytes that came with it.
  void serveAccepted(const Accepted& accepted);
  // Ends what is due (closing pauses, a pause in accepting); returns the epoll timeout until the
  // next thing that will be due.
  int runDue();

  const Router& router_;
  ListenerWatch listener_;
  const std::vector<std::unique_ptr<Worker>>& loops_;
  int epollFd_;

  static constexpr std::size_t kScratchSize = 65'536;
  // What the reads of one wait take in all at most, and what one read may take however many
  // share that (a few ordinary request heads).
  static constexpr std::size_t kReadPerWait = 131'072;
  static constexpr std::size_t kReadRoomLeast = 1'024;
  std::size_t readRoom_ = kScratchSize;
  static constexpr std::size_t kOutputKept = 65'536;
  // Left uninitialised: its pages cost memory only once a read has reached them.
  std::unique_ptr<char[]> scratch_;
  std::string out_;
  ReplyBurst burst_;
  // Times this loop has served a connection so far (modulo 2^32); each connection is stamped with
  // the count when served.
  std::uint32_t servings_ = 0;
  std::uint32_t replies_ = 0;  // replies made, counted modulo 2^32
  // Closing pauses all last the same, so they end in the order they began.
  std::deque<std::pair<std::int64_t, Connection*>> pauses_;
  // Connections this loop serves now, read by every loop that accepts; on a cache line of its own.
  static constexpr std::uint32_t kConnectionSpread = 2;
  static constexpr int kAcceptsPerWakeMost = 64;
  // Connections still queued on the listener, after a loop took its share of a wake-up, that
  // make it take more: far more than a steady stream of new connections keeps waiting.
  static constexpr unsigned kStormQueue = 128;
  static constexpr int kStormCheckEvery = 16;
  int boundsUntilStormCheck_ = 1;
  alignas(64) std::atomic<std::uint32_t> connections_{0};
};

}  // namespace heartbeat::http
