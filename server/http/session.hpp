// One connection's HTTP protocol state, sans I/O: bytes in, bytes to send and what to do next out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/body.hpp"
#include "server/http/parser.hpp"
#include "server/http/redirect_reply.hpp"
#include "server/http/response.hpp"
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
  Next next = Next::Read;    // once every reply due is sent
  // The last reply is not all in `out` yet: once `out` is sent, feed again (the bytes still
  // unconsumed, maybe none) for its next piece.
  bool replyGoesOn = false;
};

class Session {
 public:
  // The most bytes the connection must be able to hold unconsumed: one more than the head limit.
  static constexpr std::size_t kMaxUnconsumed = kHeadLimit + 1;
  // Unread body bytes read and discarded at most to keep a connection open.
  static constexpr std::uint32_t kDrainLimit = 262'144;
  // Body bytes of an "OPTIONS *" request read and discarded at most.
  static constexpr std::uint32_t kOptionsBodyLimit = 4'096;
  // CR or LF bytes skipped after a POST before the next request line.
  static constexpr std::uint8_t kLineBreakTolerance = 4;
  // Bytes of a long reply appended at most (give or take a few) before it is sent.
  static constexpr std::size_t kReplyPiece = 65'536;

  // Feeds the bytes received and not yet consumed (earlier unconsumed bytes first, then the new
  // ones). Runs every request complete in them, appends each response to `out` in order, and says
  // how many leading bytes are done with; the rest must be fed again with more bytes behind them.
  // A long reply is appended a piece at a time (`replyGoesOn`); nothing after it is run until it
  // has all been appended.
  FeedResult feed(const Router& router, std::string_view remoteAddr, std::string_view in,
                  std::string& out);

  // The peer closed its sending side; `in` holds the bytes still unconsumed. Appends any reply
  // that is due (its first piece) and says what to do (never Read).
  FeedResult finish(std::string_view in, std::string& out);

  // A reply is not all appended yet: the next feed appends its next piece.
  bool replyGoesOn() const { return redirect_ && !draining_; }

 private:
  // The response of the request in progress, kept while its body is drained.
  struct DueReply {
    std::uint16_t status =
        0;  // for RouteOutcome::Handler: a plain status reply (handler, 200, 417)
    RouteOutcome outcome = RouteOutcome::Handler;  // else the router's own reply
    bool http10 = false;
    bool head = false;
    bool get = false;
    bool post = false;                                   // line breaks after it are tolerated
    ConnectionField connection = ConnectionField::None;  // when the connection stays open
  };

  // How much of an unread body is read and discarded to keep the connection open.
  struct DrainLimit {
    std::uint64_t readNothingFrom;  // a declared length from this on is not read at all
    std::uint32_t budget;           // bytes read at most for the body to end within
  };
  static constexpr DrainLimit kBodyDrain{kDrainLimit, kDrainLimit + 1};
  static constexpr DrainLimit kOptionsDrain{kOptionsBodyLimit + 1, kOptionsBodyLimit};

  struct Step {
    std::size_t consumed = 0;
    Next next = Next::Read;
    bool waiting = false;  // the body goes on beyond the bytes fed
  };

  Step runRequest(const Router& router, std::string_view remoteAddr, const ParsedHead& head,
                  std::string_view afterHead, std::string& out);
  Step respondAfterBody(BodyFraming body, const DueReply& due, DrainLimit limit,
                        std::string_view afterHead, std::string& out);
  Step drain(std::string_view in, std::string& out);
  void completeRequest(const DueReply& due, std::string& out);
  // Appends the reply, or the first piece of a long one (the rest then goes on).
  void appendDue(std::string& out, const DueReply& due, ConnectionField connection);
  // The result of a feed whose last reply may go on: what follows it is kept for then.
  FeedResult decided(std::size_t consumed, Next next);
  std::size_t skipLineBreaks(std::string_view in);

  // Protocol state kept between calls: small, since an idle connection keeps it.
  HeadScan scan_;
  BodyDecoder body_{BodyFraming{}};
  // The redirect of the request in progress: its target while the body drains, then the part of
  // its reply not yet appended.
  std::unique_ptr<RedirectReply> redirect_;
  std::uint32_t drainBudget_ = 0;
  DueReply due_;
  bool draining_ = false;
  std::uint8_t lineBreaksLeft_ = 0;
  Next afterReply_ = Next::Read;  // what follows the pending reply
};

}  // namespace heartbeat::http
