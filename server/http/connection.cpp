// Runs one session over one socket: reads when readable, feeds the session, sends, closes.
// Its socket calls never wait (the socket does not block) and no signal handler returns (the
// only ones, as PID 1, end the process), so none of them is ever interrupted: EAGAIN is the one
// failure that is not the end.
#include "server/http/connection.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "logging/level_logger.hpp"
#include "server/http/worker.hpp"
#include "server/net/peer_address.hpp"

namespace heartbeat::http {
namespace {

// What a connection that is closing reads and throws away, so that the close is not a reset.
constexpr std::size_t kDiscardBeforeClose = 262'144;

// Whether bytes the socket took still wait for room in the peer's window.
bool outputAwaitsPeer(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

}  // namespace

void Connection::start(Worker& accepting, int fd, const sockaddr_in6& peer) {
  Connection* connection = new (std::nothrow) Connection(fd, peer);
  if (connection == nullptr) {
    ::close(fd);
    accepting.connectionEnded();
    return;
  }
  connection->serve(accepting, [&] { connection->readAndFeed(accepting); });
}

template <class Step>
void Connection::serve(Worker& worker, Step step) {
  // What a peer's bytes make the standard containers take (the output buffer for a pipelined
  // batch, the unsent rest of a reply, a redirect's pieces, a log line) may be refused, under an
  // address-space limit, and they report it by throwing. It costs this connection only, ended
  // unanswered, as one whose kept bytes cannot grow. Nothing is thrown while it is served from
  // another loop: a step ends once the connection waits there.
  try {
    step();
  } catch (const std::bad_alloc&) {
    dropOutputAndEnd(worker);
  }
}

bool Connection::waitFor(Worker& worker, Watching what) {
  if (watching_ == what) return true;
  const std::uint32_t events = what == Watching::Writable ? EPOLLOUT : EPOLLIN;
  if (watching_ != Watching::Nothing) {
    worker.rewatch(this, fd_, events);
    watching_ = what;
    return true;
  }
  // Watched for the first time. One waiting for its next request may go to a loop that serves
  // fewer; closing pauses and unsent replies stay with the loop that holds them.
  Worker& home = state_ == State::Reading && what == Watching::Readable ? worker.rehome() : worker;
  watching_ = what;
  if (!home.watch(this, fd_, events)) {
    watching_ = Watching::Nothing;
    end(home);
    return false;
  }
  return true;
}

void Connection::onEvent(Worker& worker, std::uint32_t /*events*/) {
  switch (state_) {
    case State::Reading:
      serve(worker, [&] { readAndFeed(worker); });
      return;
    case State::Flushing:
      serve(worker, [&] { flushUnsent(worker); });
      return;
    case State::Pausing: {
      // Whatever the peer still sends during the pause is read and dropped. Once it is done
      // sending, everything it sent has been read, so the close can no longer be a reset: the
      // descriptor is given back at once, and only the pause's place in line waits for its end.
      const ssize_t n = ::recv(fd_, worker.scratch().data(), worker.scratch().size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        worker.unwatch(fd_);
        watching_ = Watching::Nothing;
        ::close(fd_);
        fd_ = -1;
      }
      return;
    }
  }
}

void Connection::readAndFeed(Worker& worker) {
  char* base = worker.scratch().data();
  std::size_t have = 0;
  std::size_t room = worker.readRoom();
  if (unconsumed_) {
    // A head already longer than a read's share of the wait is one request however much of it
    // comes, and is read on as fast as into the scratch buffer; no read takes more than that.
    if (unconsumed_->size() >= room) room = worker.scratch().size();
    room = unconsumed_->room(Session::kMaxUnconsumed, room).size();
    base = unconsumed_->data();
    have = unconsumed_->size();
  }
  // No room is left only where the kept bytes could not grow: the connection cannot be served.
  if (room == 0) {
    end(worker);
    return;
  }
  const ssize_t n = ::recv(fd_, base + have, room, 0);
  if (n < 0) {
    if (errno == EAGAIN) {
      waitFor(worker, Watching::Readable);
    } else {
      end(worker);
    }
    return;
  }
  if (n == 0) {
    const FeedResult result = session_.finish({base, have}, worker.out());
    unconsumed_.reset();
    send(worker, result);
    return;
  }
  moreMayWait_ = static_cast<std::size_t>(n) == room;
  if (unconsumed_) unconsumed_->added(static_cast<std::size_t>(n));
  send(worker, feed(worker, base, have + static_cast<std::size_t>(n)));
}

std::optional<FeedResult> Connection::feed(Worker& worker, char* base, std::size_t total) {
  char remoteAddr[net::kPeerAddressTextMax];
  const FeedResult result = [&] {
    // The log lines of the requests in this read go out together, before their replies.
    const LevelLogger::LineBatch lines;
    return session_.feed(
        worker.router(),
        net::formatPeerAddress(reinterpret_cast<const sockaddr*>(&peer_), remoteAddr),
        {base, total}, worker.out());
  }();
  if (result.next == Next::Read && result.consumed < total) {
    if (!keepUnconsumed({base, total}, result.consumed)) return std::nullopt;
  } else {
    unconsumed_.reset();
  }
  return result;
}

bool Connection::keepUnconsumed(std::string_view read, std::size_t consumed) {
  if (unconsumed_) {
    unconsumed_->dropFront(consumed);  // `read` is what it keeps
    return true;
  }
  unconsumed_ = KeptBytes::make(read.substr(consumed));
  return unconsumed_ != nullptr;
}

void Connection::send(Worker& worker, std::optional<FeedResult> fed) {
  if (!fed) {
    dropOutputAndEnd(worker);
    return;
  }
  const std::string& out = worker.out();
  // A whole reply on a connection that goes on reading waits for the loop's burst.
  if (fed->next == Next::Read && !fed->replyGoesOn && watching_ == Watching::Readable &&
      worker.keepForBurst(this)) {
    return;
  }
  if (!sendOrKeep(out)) {
    dropOutputAndEnd(worker);
    return;
  }
  worker.outputDone();
  // A long reply's next piece is made when the loop comes round to this connection again, even
  // when the socket took all of it so far: made at once, piece after piece for as long as the
  // peer's window takes them, a long reply would keep every other connection of the loop waiting.
  if (unsent_ || fed->replyGoesOn) {
    flushLater(worker, fed->next);
    return;
  }
  proceed(worker, fed->next);
}

bool Connection::sendOrKeep(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      break;
    } else {
      return false;  // the peer has gone (reset, or its socket shut down)
    }
  }
  // The peer is not reading: keep the rest and read nothing more until it has been taken.
  if (sent < bytes.size()) unsent_ = std::make_unique<std::string>(bytes.substr(sent));
  return true;
}

void Connection::sendFromBurst(Worker& worker, std::string_view reply) {
  serve(worker, [&] {
    if (!sendOrKeep(reply)) {
      end(worker);  // its socket is given back at once, not at the next wait
    } else if (unsent_) {
      flushLater(worker, Next::Read);
    }
  });
}

void Connection::flushLater(Worker& worker, Next next) {
  state_ = State::Flushing;
  afterFlush_ = next;
  waitFor(worker, Watching::Writable);
}

std::optional<FeedResult> Connection::feedKept(Worker& worker) {
  if (!unconsumed_) return feed(worker, nullptr, 0);
  return feed(worker, unconsumed_->data(), unconsumed_->size());
}

void Connection::flushUnsent(Worker& worker) {
  if (unsent_) {
    std::string& rest = *unsent_;
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) end(worker);
      return;
    }
    rest.erase(0, static_cast<std::size_t>(n));
    if (!rest.empty()) return;
    unsent_.reset();
  }
  if (session_.replyGoesOn()) {
    send(worker, feedKept(worker));
  } else {
    proceed(worker, afterFlush_);
  }
}

void Connection::proceed(Worker& worker, Next next) {
  switch (next) {
    case Next::Read:
      state_ = State::Reading;
      waitFor(worker, Watching::Readable);
      return;
    case Next::Close:
      // Bytes left unread would make the close a reset, which can cost the peer the reply; a read
      // that did not fill its buffer took everything that had arrived. Replies the peer's window
      // has not taken yet would go on after the close only until the peer sends a byte, which the
      // kernel answers with a reset that drops them: that connection closes in stages instead,
      // taking what the peer sends during the closing pause.
      if (!outputAwaitsPeer(fd_)) {
        if (moreMayWait_) discardIncoming(worker, kDiscardBeforeClose);
        end(worker);
        return;
      }
      [[fallthrough]];
    case Next::ShutdownPause:
      ::shutdown(fd_, SHUT_WR);
      state_ = State::Pausing;
      if (waitFor(worker, Watching::Readable)) worker.afterClosingPause(this);
      return;
  }
}

void Connection::discardIncoming(Worker& worker, std::size_t budget) {
  while (budget > 0) {
    const ssize_t n =
        ::recv(fd_, worker.scratch().data(), std::min(budget, worker.scratch().size()), 0);
    if (n <= 0) return;
    budget -= static_cast<std::size_t>(n);
  }
}

void Connection::dropOutputAndEnd(Worker& worker) {
  worker.outputDone();
  end(worker);
}

void Connection::end(Worker& worker) {
  // The close alone would not take the socket out of the epoll set while another process holds
  // it for a moment (one reading /proc/PID/fd does), and the next wait would report a freed
  // connection; removed first, it is reported no more, whoever holds it.
  if (watching_ != Watching::Nothing) worker.unwatch(fd_);
  if (fd_ >= 0) ::close(fd_);
  delete this;
  worker.connectionEnded();
}

}  // namespace heartbeat::http
