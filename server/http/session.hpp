// One connection's HTTP protocol state, sans I/O: bytes in, bytes to send and what to do next out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/router.hpp"

namespace heartbeat::http {

// What the connection does once the bytes appended to `out` have been sent.
enum class Next : unsigned char {
  Read,   // keep the connection: wait for more bytes and feed them
  Close,  // close the connection (what the peer still sends may be read and discarded first)
  ShutdownPause,  // shut down the sending side, wait the closing pause (500 ms), then close
};

struct FeedResult {
  std::size_t consumed = 0;  // leading bytes of `in` the session is done with
  Next next = Next::Read;
};

class Session {
 public:
  // The most bytes the connection must be able to hold unconsumed: one more than the head limit.
  static constexpr std::size_t kMaxUnconsumed = 1'052'672 + 1;

  // Feeds the bytes received and not yet consumed (earlier unconsumed bytes first, then the new
  // ones). Runs every request complete in them, appends each response to `out` in order, and says
  // how many leading bytes are done with; the rest must be fed again with more bytes behind them.
  FeedResult feed(const Router& router, std::string_view remoteAddr, std::string_view in,
                  std::string& out);

  // The peer closed its sending side; `in` holds the bytes still unconsumed. Appends any reply
  // that is due and says what to do (never Read).
  Next finish(std::string_view in, std::string& out);

 private:
  // Protocol state kept between calls: small, since an idle connection keeps it.
};

}  // namespace heartbeat::http
