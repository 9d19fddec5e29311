// The order of decisions for each request on a connection: head, Expect, OPTIONS *, routing, the
// handler, the unread body and keep-alive; then the next request of the same bytes.
#include "server/http/session.hpp"

#include <algorithm>
#include <utility>

namespace heartbeat::http {
namespace {

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// How a connection closes after its reply: at once when the request's body came with the head
// (or it has none, or its framing broke). A peer still sending its body would meet a closed
// socket, whose reset can cost it the reply before it reads it: what it sends during the closing
// pause is read and dropped instead.
Next closingAfter(BodyFraming body, std::string_view afterHead) {
  const bool arrived = BodyDecoder(body).feed(afterHead).status != BodyStatus::NeedMore;
  return arrived ? Next::Close : Next::ShutdownPause;
}

// How a connection closes after an early error reply. A peer still sending (a head over the
// limit, a body that a refused head announced and that has not all come with it) gets the reply
// and its end of sending first, and the closing pause takes the rest, as after a closing reply.
// When the head's framing is what was refused, the body's end is not known.
Next closingAfterRefusal(const HeadResult& parsed, std::string_view afterHead) {
  if (parsed.error == EarlyError::HeadTooLarge) return Next::ShutdownPause;
  if (!parsed.head.bodyAnnounced) return Next::Close;
  if (parsed.head.body.kind == BodyKind::None) return Next::ShutdownPause;
  return closingAfter(parsed.head.body, afterHead);
}

Request requestOf(const ParsedHead& head, std::string_view remoteAddr) {
  Request request;
  request.method = head.method;
  request.target = head.target;
  request.path = head.path;
  request.query = head.query;
  request.remoteAddr = remoteAddr;
  request.versionMajor = head.versionMajor;
  request.versionMinor = head.versionMinor;
  return request;
}

}  // namespace

FeedResult Session::feed(const Router& router, std::string_view remoteAddr, std::string_view in,
                         std::string& out) {
  if (replyGoesOn()) {
    if (!redirect_->appendSome(out, kReplyPiece)) return {0, afterReply_, true};
    redirect_.reset();
    if (afterReply_ != Next::Read) return {in.size(), afterReply_};
  }
  std::size_t done = 0;
  for (;;) {
    Step step;
    if (draining_) {
      step = drain(in.substr(done), out);
    } else {
      done += skipLineBreaks(in.substr(done));
      if (done == in.size()) return {done, Next::Read};
      const HeadResult parsed = parseHead(in.substr(done), scan_, kHeadLimit);
      if (parsed.status == HeadStatus::Incomplete) return {done, Next::Read};
      if (parsed.status == HeadStatus::Error) {
        appendEarlyErrorReply(parsed.error, out);
        return {in.size(), closingAfterRefusal(parsed, in.substr(done + parsed.head.headLength))};
      }
      done += parsed.head.headLength;
      step = runRequest(router, remoteAddr, parsed.head, in.substr(done), out);
    }
    done += step.consumed;
    if (replyGoesOn()) return decided(step.next == Next::Read ? done : in.size(), step.next);
    if (step.next != Next::Read) return {in.size(), step.next};
    if (step.waiting) return {done, Next::Read};
  }
}

FeedResult Session::finish(std::string_view in, std::string& out) {
  if (draining_) {
    // The peer closed before the body ended.
    draining_ = false;
    appendDue(out, due_, ConnectionField::Close);
    return decided(in.size(), Next::Close);
  }
  appendEarlyErrorReply(earlyErrorAtEof(in), out);
  return {in.size(), Next::Close};
}

FeedResult Session::decided(std::size_t consumed, Next next) {
  afterReply_ = next;
  return {consumed, next, replyGoesOn()};
}

Session::Step Session::runRequest(const Router& router, std::string_view remoteAddr,
                                  const ParsedHead& head, std::string_view afterHead,
                                  std::string& out) {
  const Request request = requestOf(head, remoteAddr);
  DueReply due;
  due.http10 = request.isVersion10();
  due.head = head.method == "HEAD";
  due.get = head.method == "GET";
  due.post = head.method == "POST";
  if (head.expectation == Expectation::Other) {
    due.status = 417;
    appendDue(out, due, ConnectionField::Close);
    return {0, closingAfter(head.body, afterHead)};
  }
  const bool hasBody = head.body.kind != BodyKind::None;
  // The keep-alive rule; a 100-continue with a body is answered without reading the body.
  bool closing = due.http10 ? !head.connectionKeepAlive : head.connectionClose;
  closing = closing || (head.expectation == Expectation::Continue && !due.http10 && hasBody);
  // Where a peer or an intermediary may frame the body otherwise, what follows it is not served.
  closing = closing || head.ambiguousFraming;

  DrainLimit limit = kBodyDrain;
  if (head.method == "OPTIONS" && head.target == "*") {
    due.status = 200;
    limit = kOptionsDrain;
  } else {
    RedirectTarget redirect;
    const Route route = router.route(request, redirect);
    due.outcome = route.outcome;
    if (route.outcome == RouteOutcome::Redirect) {
      redirect_ = std::make_unique<RedirectReply>(std::move(redirect));
    }
    closing = closing || routerReplyCloses(route.outcome, request);
    if (route.outcome == RouteOutcome::Handler) {
      ResponseWriter writer;
      route.handler(writer, request);
      due.status = static_cast<std::uint16_t>(std::clamp(writer.status(), 0, 999));
    }
  }
  if (closing) {
    // Nothing is drained before the response on a connection that closes anyway. Only a 1.0 peer
    // that did not ask for keep-alive expects the close without being told.
    const bool unannounced = due.http10 && !head.connectionKeepAlive;
    appendDue(out, due, unannounced ? ConnectionField::None : ConnectionField::Close);
    return {0, closingAfter(head.body, afterHead)};
  }
  due.connection = due.http10 ? ConnectionField::KeepAlive : ConnectionField::None;
  return respondAfterBody(head.body, due, limit, afterHead, out);
}

Session::Step Session::respondAfterBody(BodyFraming body, const DueReply& due, DrainLimit limit,
                                        std::string_view afterHead, std::string& out) {
  if (body.kind == BodyKind::None) {
    completeRequest(due, out);
    return {};
  }
  if (body.kind == BodyKind::Length && body.length >= limit.readNothingFrom) {
    appendDue(out, due, ConnectionField::Close);
    return {0, Next::ShutdownPause};
  }
  body_ = BodyDecoder(body);
  drainBudget_ = limit.budget;
  due_ = due;
  draining_ = true;
  return drain(afterHead, out);
}

Session::Step Session::drain(std::string_view in, std::string& out) {
  const BodyStep step = body_.feed(in.substr(0, drainBudget_));
  drainBudget_ -= static_cast<std::uint32_t>(step.consumed);
  if (step.status == BodyStatus::NeedMore && drainBudget_ != 0) {
    return {step.consumed, Next::Read, true};
  }
  draining_ = false;
  if (step.status == BodyStatus::Done) {
    completeRequest(due_, out);
    return {step.consumed, Next::Read};
  }
  // Broken framing closes; a body that goes on beyond the budget is left unread.
  appendDue(out, due_, ConnectionField::Close);
  const bool broken = step.status == BodyStatus::Error;
  return {step.consumed, broken ? Next::Close : Next::ShutdownPause};
}

void Session::completeRequest(const DueReply& due, std::string& out) {
  appendDue(out, due, due.connection);
  lineBreaksLeft_ = due.post ? kLineBreakTolerance : 0;
}

void Session::appendDue(std::string& out, const DueReply& due, ConnectionField connection) {
  Response base;
  base.http10 = due.http10;
  base.headRequest = due.head;
  base.connection = connection;
  if (due.outcome == RouteOutcome::Redirect) {
    redirect_->frame(base, due.get);
    if (redirect_->appendSome(out, kReplyPiece)) redirect_.reset();
    return;
  }
  if (due.outcome != RouteOutcome::Handler) {
    appendRouterReply(out, due.outcome, base);
    return;
  }
  base.status = due.status;
  appendResponse(out, base);
}

std::size_t Session::skipLineBreaks(std::string_view in) {
  std::size_t skipped = 0;
  while (lineBreaksLeft_ != 0 && skipped < in.size() && isLineBreak(in[skipped])) {
    ++skipped;
    --lineBreaksLeft_;
  }
  // Once a request's first byte is there, the tolerance is spent.
  if (skipped < in.size()) lineBreaksLeft_ = 0;
  return skipped;
}

}  // namespace heartbeat::http
