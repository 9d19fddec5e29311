// Descriptor exhaustion in cycles: opens connections until the service can accept no more, holds
// them, checks the accepted ones still answer, releases them and checks that serving resumes;
// then reads the accept-error lines of the cycle from the service's log.
//
// Usage: exhaust log=PATH [cycles=5] [extra=32] [hold_ms=2600] [most=5000]
// The service runs with a descriptor limit a little above what it needs itself. Prints one line
// per cycle, with the waits its accept-error lines gave, and a summary; every cycle's waits must
// be 5ms, 10ms, 20ms, ... 640ms, then 1s, each cycle starting again at 5ms, and as many as fit in
// the time the service could not accept.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"

namespace {

// Waits up to timeoutMs for fd to become ready for events.
bool ready(int fd, short events, int timeoutMs) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return poll(&p, 1, timeoutMs) == 1;
}

// A connection that sent one request; fd < 0 when it could not connect.
int connectAndAsk() {
  const int fd = stress::connectService();
  if (fd < 0) return fd;
  if (!ready(fd, POLLOUT, 2000) ||
      send(fd, stress::kRequest.data(), stress::kRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(stress::kRequest.size())) {
    close(fd);
    return -EIO;
  }
  return fd;
}

// Reads one reply within timeoutMs; its status, or 0 for none.
int awaitReply(int fd, int timeoutMs) {
  std::string in;
  const std::int64_t endUs = stress::nowUs() + timeoutMs * 1000L;
  while (stress::nowUs() < endUs) {
    if (!ready(fd, POLLIN, static_cast<int>((endUs - stress::nowUs()) / 1000) + 1)) continue;
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
    stress::Reply reply;
    if (stress::readReply(in, false, reply) == stress::ReplyState::Complete) return reply.status;
  }
  return 0;
}

std::vector<std::string> acceptWaits(const std::string& path, std::size_t from) {
  std::ifstream log(path);
  log.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> waits;
  constexpr std::string_view marker = "; retrying in ";
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(marker);
    if (line.find("http: Accept error: ") != std::string::npos && at != std::string::npos) {
      waits.push_back(line.substr(at + marker.size()));
    }
  }
  return waits;
}

std::size_t sizeOf(const std::string& path) {
  std::ifstream log(path, std::ios::ate);
  return static_cast<std::size_t>(log.tellg());
}

// The wait after `failures` failures in a row: 5ms doubling up to 640ms, then 1s.
long waitMs(std::size_t failures) { return failures < 8 ? 5L << failures : 1000; }

// How many waits of a run that began `ms` ago have begun by now: the service retries at the end of
// each, and each retry that fails writes the next.
std::size_t waitsBegunWithin(std::int64_t ms) {
  std::size_t count = 0;
  for (std::int64_t begun = 0; begun < ms; ++count) begun += waitMs(count);
  return count;
}

// 5ms doubling up to 640ms, then 1s for every wait after, as many as the service had time for
// between the first connection it could not accept and the release of the held ones `ms` later:
// each wait lasts what its line says, give or take the slack. Waits shorter than their lines
// write more lines, longer ones fewer.
bool doubling(const std::vector<std::string>& waits, std::int64_t ms) {
  constexpr std::int64_t kSlackMs = 200;
  if (waits.size() < 9 || waits.size() < waitsBegunWithin(ms - kSlackMs) ||
      waits.size() > waitsBegunWithin(ms + kSlackMs)) {
    return false;
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const long each = waitMs(i);
    if (waits[i] != (each == 1000 ? std::string("1s") : std::to_string(each) + "ms")) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const stress::Args args(argc, argv);
  stress::raiseDescriptorLimit();
  const std::string log = args.text("log", "");
  if (log.empty()) stress::fail("log=PATH is needed", EINVAL);
  const long cycles = args.number("cycles", 5), extra = args.number("extra", 32),
             most = args.number("most", 5000);
  const auto holdMs = std::chrono::milliseconds(args.number("hold_ms", 2600));
  long ok204 = 0, good = 0;
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    const std::size_t from = sizeOf(log);
    std::vector<int> accepted, pending;
    std::int64_t refusedUs = 0;  // the first connection the service could not accept was made
    while (pending.empty() && static_cast<long>(accepted.size()) < most) {
      refusedUs = stress::nowUs();
      const int fd = connectAndAsk();
      if (fd < 0) stress::fail("connect", -fd);
      const int status = awaitReply(fd, 300);
      ok204 += status == 204;
      (status == 0 ? pending : accepted).push_back(fd);
    }
    for (long i = 0; i < extra; ++i) {
      const int fd = connectAndAsk();
      if (fd < 0) stress::fail("connect", -fd);
      pending.push_back(fd);
    }
    std::this_thread::sleep_for(holdMs);
    long harmed = 0, resumed = 0;
    for (const int fd : accepted) {
      const bool asked =
          send(fd, stress::kRequest.data(), stress::kRequest.size(), MSG_NOSIGNAL) > 0;
      const int status = asked ? awaitReply(fd, 2000) : 0;
      ok204 += status == 204;
      harmed += status != 204;
    }
    for (const int fd : accepted) close(fd);
    const std::int64_t runMs = (stress::nowUs() - refusedUs) / 1000;
    for (const int fd : pending) {
      const int status = awaitReply(fd, 3000);
      ok204 += status == 204;
      resumed += status == 204;
    }
    for (const int fd : pending) close(fd);
    const int fresh = connectAndAsk();
    const int freshStatus = fresh < 0 ? 0 : awaitReply(fresh, 3000);
    ok204 += freshStatus == 204;
    if (fresh >= 0) close(fresh);
    const std::vector<std::string> waits = acceptWaits(log, from);
    const bool ok = harmed == 0 && resumed == static_cast<long>(pending.size()) &&
                    freshStatus == 204 && doubling(waits, runMs);
    good += ok;
    std::printf(
        "cycle=%ld accepted=%zu pending=%zu harmed=%ld resumed=%ld fresh=%d ok=%d run_ms=%lld "
        "waits=",
        cycle, accepted.size(), pending.size(), harmed, resumed, freshStatus, ok ? 1 : 0,
        static_cast<long long>(runMs));
    for (std::size_t i = 0; i < waits.size(); ++i)
      std::printf("%s%s", i ? "," : "", waits[i].c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("cycles=%ld good=%ld ok204=%ld\n", cycles, good, ok204);
  return good == cycles ? 0 : 3;
}
