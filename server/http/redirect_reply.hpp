// A redirect's target in the compact form the router makes, and its 301 made from it a piece at a
// time, so that a long target costs its own bytes while the peer takes the reply, not the reply's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/response.hpp"

namespace heartbeat::http {

// The redirect target before escaping: the scheme and authority of an absolute-form target, the
// cleaned and decoded path, then "?" and the query when there is one. The path, from `pathBegin`
// to `pathEnd`, is escaped as a URL path as it is written out; the rest stands as sent.
struct RedirectTarget {
  std::string text;
  std::size_t pathBegin = 0;
  std::size_t pathEnd = 0;
};

class RedirectReply {
 public:
  // The 301 to `target`, made once `frame` has fixed its head.
  explicit RedirectReply(RedirectTarget target) : target_(std::move(target)) {}

  // Fixes the head when the reply is due (its Date is then the current second's): `base` gives
  // the version, whether it answers HEAD and the Connection field; `isGet` adds the body.
  void frame(Response base, bool isGet);

  // Appends the next bytes of the framed reply to `out`: `budget` of them, or a few more, unless
  // the reply ends first. True once the whole reply has been appended.
  bool appendSome(std::string& out, std::size_t budget);

 private:
  // The parts in the order sent: the head up to the Location value, that value, the head's rest
  // with the body's start, the target in the body, the body's end.
  enum class Part : unsigned char { Head, Location, Middle, Body, Tail, Done };
  enum class Escaping : unsigned char { Location, Html };

  // The target written out in `escaping`: from byte `at_` of its text on, until `out` reaches
  // `stop` bytes; true once the whole text is written.
  bool appendTarget(std::string& out, Escaping escaping, std::size_t stop);
  std::size_t targetSize(Escaping escaping) const;

  RedirectTarget target_;
  std::string head_;
  std::string middle_;
  Part part_ = Part::Head;
  bool withBody_ = false;  // a GET: the body follows the head
  std::size_t at_ = 0;     // bytes of the target's text written in the current part
};

}  // namespace heartbeat::http
