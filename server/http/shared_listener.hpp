// The one listener as the event loops share it: each loop's watch on it in its epoll set,
// accepting with the back-off after temporary failures, and the end of accepting for every loop.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/pieces.hpp"
#include "server/http/accept_backoff.hpp"
#include "server/net/listener.hpp"
#include "server/net/peer_address.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::http {

class SharedListener {
 public:
  // Fails when the descriptor that tells the loops accepting has ended cannot be made. The
  // back-off reads the monotonic clock and writes its lines on standard error.
  static Result<std::unique_ptr<SharedListener>> open(const net::Listener& listener);
  // The same with the back-off's clock and line sink given.
  static Result<std::unique_ptr<SharedListener>> open(const net::Listener& listener,
                                                      AcceptBackoff::Clock clock,
                                                      AcceptBackoff::LineSink sink);
  ~SharedListener() { ::close(endedFd_); }
  SharedListener(const SharedListener&) = delete;
  SharedListener& operator=(const SharedListener&) = delete;

  // How an accept4 failure is to be handled.
  enum class Failure { RetryNow, Temporary, Permanent };
  static Failure classify(int err);

  // The error of accept4 failing with `err`: "accept tcp 127.0.0.1:9000: accept4: ...".
  Error acceptError(int err) const;
  // Room for every text of acceptErrorText.
  static constexpr std::size_t kAcceptErrorTextMax =
      sizeof "accept tcp " - 1 + net::kPeerAddressTextMax + 2 + net::kSyscallTextMax;
  static_assert(kAcceptErrorTextMax <= AcceptBackoff::kErrorTextMax);
  using AcceptErrorText = Pieces<kAcceptErrorTextMax>;
  // The same text in a fixed buffer, without allocating, for the report of a temporary failure,
  // which often comes when memory is short too; an address longer than any listenTcp binds would
  // be cut short.
  AcceptErrorText acceptErrorText(int err) const noexcept;

  // Accepting ends for every loop, for `why`; the first reason given is kept.
  void end(Error why);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // A loop has ended: it no longer touches the listener.
  void release();
  // Once `loops` loops have released the listener, closes it and returns why accepting ended.
  Error finish(unsigned loops);

 private:
  friend class ListenerWatch;
  SharedListener(const net::Listener& listener, int endedFd, AcceptBackoff::Clock clock,
                 AcceptBackoff::LineSink sink)
      : listener_(listener), endedFd_(endedFd), backoff_(std::move(clock), std::move(sink)) {}

  const net::Listener& listener_;
  int endedFd_;  // readable once accepting has ended, to wake every loop
  AcceptBackoff backoff_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;  // guards ending
  std::condition_variable released_;
  unsigned releasedLoops_ = 0;
  std::optional<Error> error_;
};

// A connection accepted on the listener.
struct Accepted {
  int fd;
  sockaddr_in6 peer;
};

// One loop's watch on the shared listener: the listener in the loop's epoll set while the loop
// accepts, out of it while accepting pauses or once it has ended. Used on the loop's thread only.
class ListenerWatch {
 public:
  explicit ListenerWatch(SharedListener& shared) : shared_(shared) {}
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

  // Adds the listener and the end of accepting to the epoll set `epollFd`; fails when the
  // system refuses either.
  Result<void> start(int epollFd);

  // Whether an epoll entry's tag is the listener's, or the end of accepting's.
  bool isListener(const void* tag) const { return tag == &listenerTag_; }
  bool isEnd(const void* tag) const { return tag == &endTag_; }

  // The listener is ready: accepts one connection, or pauses or ends accepting when accept4
  // fails; none once accepting pauses or has ended. A pause is reported without allocating: the
  // loop goes on serving when memory runs short along with descriptors.
  std::optional<Accepted> ready();
  // How many connections wait in the listener's queue, as the kernel counts them (read without
  // taking the socket's lock); 0 when the system does not say.
  unsigned queued() const;
  // When the pause in accepting is over, puts the listener back into the epoll set and accepts
  // what is queued; accepting ends for every loop when the listener cannot be put back.
  std::optional<Accepted> resumeIfDue(std::int64_t nowMs);
  // The monotonic time at which accepting resumes; -1 while it does not pause.
  std::int64_t resumesAt() const { return resumesAt_; }
  // Accepting has ended: this loop lets go of the listener for good.
  void stop();
  SharedListener& shared() { return shared_; }

 private:
  bool watchListener();
  void pause(std::int64_t untilMs);

  SharedListener& shared_;
  int epollFd_ = -1;
  bool listening_ = false;
  std::int64_t resumesAt_ = -1;
  char listenerTag_ = 0;
  char endTag_ = 0;
};

}  // namespace heartbeat::http
