// The whole replies of a wait's connections, kept to go out together once their requests are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace heartbeat::http {

class Connection;
class Worker;

// A loop that sent each reply the moment its request was read would spread the replies of a busy
// wait over the whole wait. A client whose many connections share a thread would then find them
// one at a time and sleep between them, and every reply that finds it asleep costs the sender its
// wake-up: a few percent of the loop's time per request at a thousand connections. Kept for a few
// dozen reads and sent one after another, the replies reach such a client in runs it takes in one
// wake-up. Each request's log line has gone out before its reply is kept, as it must before the
// reply is sent.
class ReplyBurst {
 public:
  // Larger replies (a long pipelined batch) are sent at once: a burst's bytes stay small.
  static constexpr std::size_t kReplyMost = 4'096;

  // Keeps `reply` for `connection`, which waits to read meanwhile. Throws std::bad_alloc, keeping
  // nothing for it, when memory is refused.
  void keep(Connection* connection, std::string_view reply);
  // Full: the replies go out before the loop reads on.
  bool full() const { return kept_.size() == kRepliesMost || bytes_.size() >= kBytesMost; }
  // Sends each kept reply to its connection, in the order they were kept, and keeps none.
  void send(Worker& worker);

 private:
  static constexpr std::size_t kRepliesMost = 64;
  static constexpr std::size_t kBytesMost = 32'768;

  struct Kept {
    Connection* connection;
    std::uint32_t at, size;
  };
  std::string bytes_;
  std::vector<Kept> kept_;
};

}  // namespace heartbeat::http
