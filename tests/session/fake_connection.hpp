// Test helper: drives a Session as a connection does, keeping unconsumed bytes and feeding them
// again.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "server/http/session.hpp"

namespace heartbeat::http::testing {

class FakeConnection {
 public:
  FakeConnection(const Router& router, std::string_view remoteAddr)
      : router_(router), remoteAddr_(remoteAddr) {}

  // Receives `bytes`, never holding more than Session::kMaxUnconsumed of them unconsumed; false
  // once the session has decided to close (nothing is fed after that).
  bool receive(std::string_view bytes) {
    while (!closed_ && !stalled_ && !bytes.empty()) {
      const std::size_t room = Session::kMaxUnconsumed - unconsumed_.size();
      const std::size_t taken = std::min(room, bytes.size());
      unconsumed_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      take(session_.feed(router_, remoteAddr_, unconsumed_, out_));
      closed_ = next_ != Next::Read;
      stalled_ = !closed_ && unconsumed_.size() == Session::kMaxUnconsumed;
    }
    return !closed_;
  }

  // The peer closed its sending side.
  void peerCloses() {
    if (closed_) return;
    take(session_.finish(unconsumed_, out_));
    closed_ = true;
  }

  const std::string& out() const { return out_; }
  const std::string& unconsumed() const { return unconsumed_; }
  Next next() const { return next_; }
  bool closed() const { return closed_; }
  bool overConsumed() const { return overConsumed_; }  // a feed claimed more bytes than it got
  bool stalled() const { return stalled_; }  // a full buffer left unconsumed with Next::Read
  // The most bytes one call of the session appended, and how many calls went on with a reply.
  std::size_t largestPiece() const { return largestPiece_; }
  int furtherPieces() const { return furtherPieces_; }
  // Calls made for the next piece of a reply that appended nothing: a reply said to go on that
  // had ended, each a wake-up for nothing.
  int emptyPieces() const { return emptyPieces_; }

 private:
  // Acts on a result as a socket that takes every byte at once: a reply that goes on is fed for
  // its next piece until it is whole.
  void take(FeedResult result) {
    for (;;) {
      largestPiece_ = std::max(largestPiece_, out_.size() - outBefore_);
      outBefore_ = out_.size();
      overConsumed_ = overConsumed_ || result.consumed > unconsumed_.size();
      unconsumed_.erase(0, std::min(result.consumed, unconsumed_.size()));
      next_ = result.next;
      if (!result.replyGoesOn) return;
      ++furtherPieces_;
      result = session_.feed(router_, remoteAddr_, unconsumed_, out_);
      if (out_.size() == outBefore_) ++emptyPieces_;
    }
  }

  const Router& router_;
  std::string_view remoteAddr_;
  Session session_;
  std::string unconsumed_;
  std::string out_;
  Next next_ = Next::Read;
  bool closed_ = false;
  bool overConsumed_ = false;
  bool stalled_ = false;
  std::size_t outBefore_ = 0;
  std::size_t largestPiece_ = 0;
  int furtherPieces_ = 0;
  int emptyPieces_ = 0;
};

}  // namespace heartbeat::http::testing
