// Keep-alive load on the service: conns connections, each sending depth requests at a time and
// waiting for their replies, until requests are sent or seconds pass; prints the counts of
// replies and the latency percentiles of every reply and of each connection's first.
//
// Usage: load_client [conns=64] [requests=0] [seconds=0] [depth=1] [fresh=0] [gap_ms=0] [grace=10]
//                    [threads=1]
//   requests=0 sends until seconds pass; either bound ends the run, and requests already sent are
//   waited for (at most grace seconds more). A run in which no reply comes for grace seconds
//   stops as at its deadline, so that a service that stops answering ends it too. fresh=1 opens
//   a new connection for every batch, so every latency is a first answer (connect included);
//   gap_ms paces each connection's batches.
//   threads shares the connections (and requests) out among that many threads, started together:
//   a storm's first answers are then the service's pace rather than one client thread's, which
//   opens every connection of its share before it reads the first reply.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"

namespace {

using stress::nowUs;

struct Conn {
  int fd = -1;
  std::int64_t startUs = 0;  // connect called
  std::int64_t sentUs = 0;   // the current batch began
  std::int64_t readyUs = 0;  // the next batch may begin (gap_ms)
  std::string in;
  std::size_t outSent = 0;
  long batch = 0;  // requests of the current batch not yet answered
  bool first = true;
  bool done = false;          // has nothing more to send; closed at the end of the run
  std::uint32_t watched = 0;  // the events its epoll entry asks for
};

struct Counts {
  long answered = 0, ok204 = 0, other = 0, unanswered = 0, connectFailed = 0, closedEarly = 0,
       malformed = 0;

  void add(const Counts& more) {
    answered += more.answered;
    ok204 += more.ok204;
    other += more.other;
    unanswered += more.unanswered;
    connectFailed += more.connectFailed;
    closedEarly += more.closedEarly;
    malformed += more.malformed;
  }
  bool clean() const {
    return other == 0 && unanswered == 0 && connectFailed == 0 && closedEarly == 0 &&
           malformed == 0;
  }
};

// What a run measured: its counts, every latency and every first answer, and when it ran.
struct Figures {
  Counts counts;
  std::vector<std::int64_t> latencies, firsts;
  std::int64_t startUs = 0, endUs = 0;
};

void print(std::vector<Figures>& shares) {
  Figures all = std::move(shares[0]);
  for (std::size_t t = 1; t < shares.size(); ++t) {
    const Figures& more = shares[t];
    all.counts.add(more.counts);
    all.latencies.insert(all.latencies.end(), more.latencies.begin(), more.latencies.end());
    all.firsts.insert(all.firsts.end(), more.firsts.begin(), more.firsts.end());
    all.startUs = std::min(all.startUs, more.startUs);
    all.endUs = std::max(all.endUs, more.endUs);
  }
  const Counts& counts = all.counts;
  const double secs = static_cast<double>(all.endUs - all.startUs) / 1e6;
  const auto largest = [](const std::vector<std::int64_t>& values) {
    return static_cast<long long>(values.empty() ? 0
                                                 : *std::max_element(values.begin(), values.end()));
  };
  std::printf(
      "answered=%ld ok204=%ld other=%ld unanswered=%ld malformed=%ld connect_failed=%ld closed_early=%ld "
      "seconds=%.3f rps=%.0f p50_us=%lld p99_us=%lld max_us=%lld first_p99_us=%lld first_max_us=%lld\n",
      counts.answered, counts.ok204, counts.other, counts.unanswered, counts.malformed,
      counts.connectFailed, counts.closedEarly, secs, static_cast<double>(counts.answered) / secs,
      static_cast<long long>(stress::percentile(all.latencies, 50)),
      static_cast<long long>(stress::percentile(all.latencies, 99)), largest(all.latencies),
      static_cast<long long>(stress::percentile(all.firsts, 99)), largest(all.firsts));
}

class Load {
 public:
  // `requests` is this share's bound when `bounded` (it may be 0: a share with nothing to send).
  Load(const stress::Args& args, std::size_t conns, long requests, bool bounded)
      : conns_(conns),
        remaining_(requests),
        bounded_(bounded),
        depth_(std::max(1L, args.number("depth", 1))),
        fresh_(args.number("fresh", 0) != 0),
        gapUs_(args.number("gap_ms", 0) * 1000),
        seconds_(args.number("seconds", 0)),
        graceUs_(args.number("grace", 10) * 1'000'000) {
    for (long i = 0; i < depth_; ++i) batchBytes_ += stress::kRequest;
  }

  // Runs the load and leaves its figures in `figures`; `start` holds every share of the run back
  // until all are ready.
  void run(std::barrier<>& start, Figures& figures) {
    // Room for every latency of a run up front: growing the vector mid-run copies it whole and
    // faults in fresh pages, a stall of milliseconds that every request in flight would show.
    latencies_.reserve(kLatenciesReserved);
    firsts_.reserve(conns_.size());
    start.arrive_and_wait();
    startUs_ = nowUs();
    deadlineUs_ = seconds_ > 0 ? startUs_ + seconds_ * 1'000'000 : INT64_MAX;
    lastReplyUs_ = startUs_;
    for (std::size_t i = 0; i < conns_.size(); ++i) open(i);
    while (open_ > 0 || !waiting_.empty()) {
      const std::int64_t now = nowUs();
      if (!stopping_ && (now >= deadlineUs_ || now >= lastReplyUs_ + graceUs_)) stop(now);
      if (stopping_ && now >= stopUs_ + graceUs_) break;
      wakeWaiting(now);
      for (const epoll_event& e : epoll_.wait(waiting_.empty() ? 50 : 1))
        serve(e.data.u64, e.events);
    }
    endUs_ = nowUs();
    for (Conn& c : conns_) {
      if (c.fd < 0) continue;
      counts_.unanswered += c.batch;
      close(c.fd);
    }
    figures = {counts_, std::move(latencies_), std::move(firsts_), startUs_, endUs_};
  }

 private:
  void open(std::size_t i) {
    Conn& c = conns_[i];
    c = Conn{};
    if (stopping_ || (bounded_ && remaining_ == 0)) return;
    const int fd = stress::connectService();
    if (fd < 0) {
      ++counts_.connectFailed;
      return;
    }
    c.fd = fd;
    c.startUs = nowUs();
    ++open_;
    c.watched = EPOLLIN | EPOLLOUT;
    epoll_.add(fd, c.watched, i);
  }

  // Changes what the connection is watched for only when it differs: a call per request would
  // cost the client a system call in three, and a storm's client is the first to run out of time.
  void watch(std::size_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.watched == events) return;
    c.watched = events;
    epoll_.modify(c.fd, events, i);
  }

  // A connection with nothing more to send is left open until the run ends: closing it now would
  // spend the client's time on the close while other replies wait to be read, and their latency
  // would be the client's.
  void retire(std::size_t i) {
    conns_[i].done = true;
    --open_;
  }

  void finish(std::size_t i) {
    Conn& c = conns_[i];
    epoll_.remove(c.fd);
    close(c.fd);
    c.fd = -1;
    --open_;
  }

  // Begins the connection's next batch, or ends the connection when there is nothing left to send.
  void begin(std::size_t i) {
    Conn& c = conns_[i];
    long take = depth_;
    if (bounded_) take = std::min(take, remaining_);
    if (stopping_ || take == 0) return retire(i);
    remaining_ -= bounded_ ? take : 0;
    c.batch = take;
    c.outSent = 0;
    c.sentUs = nowUs();
    send(i);
  }

  void send(std::size_t i) {
    Conn& c = conns_[i];
    const std::size_t size = static_cast<std::size_t>(c.batch) * stress::kRequest.size();
    while (c.outSent < size) {
      const ssize_t n =
          ::send(c.fd, batchBytes_.data() + c.outSent, size - c.outSent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return watch(i, EPOLLIN | EPOLLOUT);
      if (n < 0) return lost(i);
      c.outSent += static_cast<std::size_t>(n);
    }
    watch(i, EPOLLIN);
  }

  void lost(std::size_t i) {
    Conn& c = conns_[i];
    if (c.batch > 0 || c.first) ++counts_.closedEarly;
    counts_.unanswered += c.batch;
    c.batch = 0;
    finish(i);
  }

  void serve(std::size_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0 || c.done) return;
    if (events & EPOLLIN) {
      char buf[65'536];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        return lost(i);
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      replies(i);
      return;
    }
    if (events & (EPOLLERR | EPOLLHUP)) {
      if (c.first && c.batch == 0) {
        ++counts_.connectFailed;
        return finish(i);
      }
      return lost(i);
    }
    if (events & EPOLLOUT) {
      if (c.batch == 0) return begin(i);
      send(i);
    }
  }

  void replies(std::size_t i) {
    Conn& c = conns_[i];
    std::size_t at = 0;
    stress::Reply reply;
    const std::int64_t now = nowUs();
    while (c.batch > 0) {
      const auto state = stress::readReply(std::string_view(c.in).substr(at), false, reply);
      if (state == stress::ReplyState::Incomplete) break;
      if (state == stress::ReplyState::Malformed) {
        ++counts_.malformed;
        return lost(i);
      }
      at += reply.length;
      lastReplyUs_ = now;
      ++counts_.answered;
      ++(reply.status == 204 ? counts_.ok204 : counts_.other);
      latencies_.push_back(now - c.sentUs);
      if (c.first) firsts_.push_back(now - c.startUs);
      c.first = false;
      --c.batch;
    }
    c.in.erase(0, at);
    if (c.batch > 0) return;
    if (!c.in.empty()) {
      ++counts_.malformed;
      return lost(i);
    }
    if (fresh_) {
      finish(i);
      if (gapUs_ == 0) return open(i);
      c.readyUs = now + gapUs_;
      waiting_.push_back(i);
      return;
    }
    if (gapUs_ == 0) return begin(i);
    c.readyUs = now + gapUs_;
    waiting_.push_back(i);
  }

  void wakeWaiting(std::int64_t now) {
    while (!waiting_.empty() && conns_[waiting_.front()].readyUs <= now) {
      const std::size_t i = waiting_.front();
      waiting_.pop_front();
      if (conns_[i].fd < 0) {
        open(i);
      } else {
        begin(i);
      }
    }
  }

  void stop(std::int64_t now) {
    stopping_ = true;
    stopUs_ = now;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd >= 0 && !conns_[i].done && conns_[i].batch == 0) retire(i);
    }
    waiting_.clear();
  }

  stress::Epoll epoll_;
  std::vector<Conn> conns_;
  long remaining_;
  bool bounded_;
  long depth_;
  bool fresh_;
  std::int64_t gapUs_;
  long seconds_;
  std::int64_t graceUs_;
  std::string batchBytes_;
  std::deque<std::size_t> waiting_;
  long open_ = 0;
  bool stopping_ = false;
  std::int64_t startUs_ = 0, deadlineUs_ = 0, stopUs_ = 0, endUs_ = 0, lastReplyUs_ = 0;
  Counts counts_;
  static constexpr std::size_t kLatenciesReserved = 8'000'000;  // 64 MB, touched as they fill
  std::vector<std::int64_t> latencies_, firsts_;
};

}  // namespace

int main(int argc, char** argv) {
  const stress::Args args(argc, argv);
  stress::raiseDescriptorLimit();
  const auto conns = static_cast<std::size_t>(std::max(0L, args.number("conns", 64)));
  const long requests = args.number("requests", 0);
  const std::size_t threads =
      std::clamp(static_cast<std::size_t>(std::max(1L, args.number("threads", 1))), std::size_t{1},
                 std::max(conns, std::size_t{1}));
  std::vector<std::unique_ptr<Load>> loads;
  for (std::size_t t = 0; t < threads; ++t) {
    // The first shares take one more of what does not divide evenly.
    const std::size_t share = conns / threads + (t < conns % threads ? 1 : 0);
    const long asked =
        requests == 0 ? 0
                      : requests / static_cast<long>(threads) +
                            (static_cast<long>(t) < requests % static_cast<long>(threads) ? 1 : 0);
    loads.push_back(std::make_unique<Load>(args, share, asked, requests > 0));
  }
  std::vector<Figures> shares(threads);
  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> running;
  for (std::size_t t = 1; t < threads; ++t)
    running.emplace_back([&, t] { loads[t]->run(start, shares[t]); });
  loads[0]->run(start, shares[0]);
  for (std::thread& thread : running) thread.join();
  print(shares);
  const bool clean = std::all_of(shares.begin(), shares.end(),
                                 [](const Figures& share) { return share.counts.clean(); });
  return clean ? 0 : 3;
}
