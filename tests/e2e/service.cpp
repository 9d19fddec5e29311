// Test harness: the real heartbeatd binary as a child process, and raw clients over loopback.
#include "tests/e2e/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace heartbeat::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The signals whose disposition and mask a launcher passes on that the service acts on.
constexpr int kLauncherSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// The binary under test: HEARTBEATD when set, else the one built beside these tests.
const char* binaryPath() {
  const char* path = std::getenv("HEARTBEATD");
  return path != nullptr ? path : HEARTBEATD_BUILT;
}

// The port of an IPv4 or IPv6 socket address; -1 for an address of another family.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// Time left until the deadline for poll, in whole milliseconds. The floor at zero matters: a
// negative timeout makes poll wait without end, while zero makes it look once and return, so a
// passed deadline still picks up bytes that are already there.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execService(const ServiceOptions& options, const char* hostsPath, int stderrFd,
                              char* const argv[], char* const envp[]) {
  // One descriptor open for reading and writing serves as both input and output. The dup2 calls
  // come before everything above 2 is closed, since stderrFd is normally up there, and dup2 clears
  // close-on-exec, so the pipe's end survives the exec as descriptor 2.
  const int devNull = ::open("/dev/null", O_RDWR);
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(devNull, STDOUT_FILENO);
  ::dup2(stderrFd, STDERR_FILENO);
  // The service starts with descriptors 0, 1 and 2 alone, whatever this process or its own
  // starter holds, so that a test can tell every descriptor the service opened.
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  if (options.nonBlockingStderr) {
    ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
  }
  // Only after the standard descriptors are in place, so that a test can have the service start
  // without one of them. The next file opened then takes the lowest free number.
  for (const int fd : options.closedAtStart) ::close(fd);
  // Raw mode turns off output processing, which would otherwise turn each newline of the log into
  // a carriage return and a newline on its way to the reader.
  if (options.stderrTo == StderrTo::Terminal) {
    termios raw{};
    ::tcgetattr(STDERR_FILENO, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(STDERR_FILENO, TCSANOW, &raw);
  }
  if (options.fileLimit) {
    // The soft limit only, so that a test can give the running service more descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = *options.fileLimit;
    // The hard limit moves only when the wanted soft limit is above it, since the kernel refuses a
    // soft limit over the hard one. With a hard limit of 4096, a wish for 64 gives 64/4096 and a
    // wish for 8192 gives 8192/8192, which needs privilege.
    limit.rlim_max = std::max<rlim_t>(limit.rlim_max, *options.fileLimit);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.fileSizeLimit) {
    const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.processors) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ::sched_getaffinity(0, sizeof usable, &usable);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    // Keeps the lowest-numbered processors among those this process may use, not simply 0 upwards:
    // with 2, 3 and 6 usable and two wanted, the service gets 2 and 3. Asking for more than there
    // are keeps them all. The affinity lasts through the exec.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < *options.processors; ++cpu) {
      if (CPU_ISSET(cpu, &usable)) {
        CPU_SET(cpu, &chosen);
        ++kept;
      }
    }
    ::sched_setaffinity(0, sizeof chosen, &chosen);
  }
  // Ignored signals stay ignored across exec, and so does the signal mask set below. Both are set
  // outright here, so that the service does not start with whatever the test runner was given by
  // its own launcher.
  for (const int sig : kLauncherSignals) {
    const bool ignored =
        std::ranges::find(options.ignoredAtStart, sig) != options.ignoredAtStart.end();
    ::signal(sig, ignored ? SIG_IGN : SIG_DFL);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  if (options.blockedSignals) {
    for (const int sig : kLauncherSignals) sigaddset(&blocked, sig);
  }
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
  // The mounts below belong to a mount namespace of the child's own. Its tree is made private
  // first, because a shared one would pass them on to the host's /dev and /etc/hosts. Hiding /dev
  // must also come after /dev/null was opened above.
  if (options.devHidden || hostsPath != nullptr) {
    ::unshare(CLONE_NEWNS);
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }
  if (options.devHidden) ::mount("none", "/dev", "tmpfs", 0, nullptr);
  if (hostsPath != nullptr) ::mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

NotifySocket::NotifySocket() {
  static int made = 0;
  // The process number keeps test programs that run side by side apart, and the counter does the
  // same for several sockets within one of them.
  name_ = "@heartbeatd-e2e-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading @ stands for the zero byte that starts an abstract socket name, so it is skipped
  // and sun_path[0] stays zero. For "@ab" the path holds a zero, a and b, and the length covers
  // three bytes of it: a longer length would make the trailing zeros part of the name.
  name_.copy(address.sun_path + 1, name_.size() - 1, 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("notify socket " + name_ + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() { ::close(fd_); }

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  // No value means that nothing came in time. An empty datagram gives an empty string instead, and
  // one longer than the buffer is cut to 64 bytes.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char datagram[64];
  const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
  return std::string(datagram, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

std::string faultFixture(const char* name) {
  return std::string(HEARTBEAT_FAULTS) + "/" + name + ".so";
}

Service::Service(ServiceOptions options) {
  if (!options.hosts.empty()) {
    char path[] = "/tmp/heartbeatd-e2e-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot make the service's hosts file");
    hostsPath_ = path;
    const bool written = ::write(fd, options.hosts.data(), options.hosts.size()) ==
                         static_cast<ssize_t>(options.hosts.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the service's hosts file");
  }

  int childStderr = -1;
  // Each case sets childStderr and at most one way to read it back: filePath_ for a file, reader_
  // for a pipe or a terminal. With /dev/full neither is set, as every write there fails with
  // ENOSPC, so stderrText stays empty.
  switch (options.stderrTo) {
    case StderrTo::File: {
      char path[] = "/tmp/heartbeatd-e2e-XXXXXX";
      childStderr = ::mkstemp(path);
      filePath_ = path;
      break;
    }
    case StderrTo::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      reader_ = fds[0];
      childStderr = fds[1];
      // The kernel rounds the capacity up, to a page at the least. A small pipe lets a test fill
      // the log with few lines and so block the service's next write.
      if (options.pipeCapacity) ::fcntl(childStderr, F_SETPIPE_SZ, *options.pipeCapacity);
      break;
    }
    case StderrTo::Terminal: {
      int master = -1;
      if (::openpty(&master, &childStderr, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty");
      }
      reader_ = master;
      break;
    }
    case StderrTo::DevFull:
      childStderr = ::open("/dev/full", O_WRONLY);
      break;
  }
  if (childStderr < 0) throw std::runtime_error("cannot open the service's standard error");

  // The argument and environment arrays are built before the fork, because allocating is not
  // async-signal-safe in the child. They hold pointers into words and variables, so neither vector
  // may change once its pointers are taken.
  std::vector<std::string> words{binaryPath()};
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // With a preload, the inherited ASAN_OPTIONS is left out here and added again below with one
    // more option, so that the name does not stand twice. For example, "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    if (options.preload.empty() || !std::string_view(*variable).starts_with("ASAN_OPTIONS=")) {
      variables.emplace_back(*variable);
    }
  }
  if (!options.preload.empty()) {
    variables.push_back("LD_PRELOAD=" + options.preload);
    // The sanitizer's runtime would otherwise refuse to come after the preloaded object.
    const char* asan = std::getenv("ASAN_OPTIONS");
    variables.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        ":verify_asan_link_order=0");
  }
  variables.insert(variables.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // A new PID namespace's first process is the child itself, as clone without a stack forks.
  pid_ = options.firstOfPidNamespace
             ? static_cast<pid_t>(
                   ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
             : ::fork();
  // The child never leaves this branch, since execService either becomes the service or exits;
  // what follows runs in the parent alone.
  if (pid_ == 0) {
    execService(options, hostsPath_.empty() ? nullptr : hostsPath_.c_str(), childStderr,
                argv.data(), envp.data());
  }
  ::close(childStderr);
  if (pid_ < 0) throw std::runtime_error("fork");
  // Lets drainReader stop when nothing is waiting instead of blocking the test. The flag is on the
  // reading side only, so the service's own writes still block when the pipe is full.
  if (reader_ >= 0) ::fcntl(reader_, F_SETFL, O_NONBLOCK);

  // For a test that expects the service to fail at its start or to begin late: the constructor
  // returns right after the fork, and the test has to find out the state itself.
  if (!options.waitUntilServing) return;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const int fd = connectService();
    if (fd >= 0) {
      awaitProbeGivenBack(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  abandon("the service did not start serving within 5 s");
}

void Service::abandon(const char* why) {
  // Thrown from the constructor, the destructor would not run: the process ends here.
  release();
  throw std::runtime_error(why);
}

Service::~Service() { release(); }

void Service::release() {
  // Once waitExit has reaped the child, its number may belong to another process, so it must not
  // be signalled again. SIGKILL also ends a child that a test left stopped, and the wait after it
  // leaves no zombie.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  if (reader_ >= 0) ::close(reader_);
  reader_ = -1;
  if (!filePath_.empty()) ::unlink(filePath_.c_str());
  if (!hostsPath_.empty()) ::unlink(hostsPath_.c_str());
}

void Service::awaitProbeGivenBack(int probe) {
  // The service accepts the probe and closes its end once it has read the probe's end: both are
  // awaited, so that a test that counts the service's descriptors first counts its idle ones.
  const auto deadline = Clock::now() + 2s;
  int number = -1;
  int held = -1;
  while ((held = serviceEndOf(pid_, probe, &number)) < 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // This copy refers to the service's own socket. Left open here, it would keep the connection up
  // after the service closes its descriptor, so it goes before the probe's end does.
  if (held >= 0) ::close(held);
  ::close(probe);
  // The service's end was not found in time, so there is no descriptor to watch and the test goes
  // ahead without this wait.
  if (number < 0) return;
  const std::string end = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(number);
  // The entry in /proc disappears when the service closes that descriptor. The deadline is the one
  // set at the top, so finding the end and seeing it closed share the same 2 s.
  while (::access(end.c_str(), F_OK) == 0) {
    // Kept, it would count as a descriptor of the service at rest in every test.
    if (Clock::now() >= deadline) {
      abandon("the service kept its end of the connection that found it serving");
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Moves what the pipe or terminal holds into captured_, since bytes read from there cannot be read
// again. It stops when nothing is waiting, at the end of the stream or on an error. Emptying a
// full pipe also lets a service blocked in a write go on.
void Service::drainReader() {
  if (reader_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(reader_, buffer, sizeof buffer);
    if (n <= 0) return;
    captured_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Gives everything written since the start, not just what is new since the last call: a file is
// read again from its beginning, and the other kinds add to captured_.
std::string Service::stderrText() {
  if (!filePath_.empty()) {
    std::ifstream file(filePath_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  drainReader();
  return captured_;
}

// The count is of all lines since the start, so after waitForLines(1) the next line is awaited
// with waitForLines(2). When time runs out, the text so far is returned, and the caller must check
// that it is enough.
std::string Service::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string text = stderrText();
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    text = stderrText();
  }
  return text;
}

// Looks at least once, so a timeout of zero asks whether the service has ended by now. The result
// is the raw wait status, to be read with WIFSIGNALED and the like. It is given once: after the
// child is reaped, later calls find nothing and return no value.
std::optional<int> Service::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Service::signal(int sig) { ::kill(pid_, sig); }

void Service::stop() {
  ::kill(pid_, SIGSTOP);
  // Waiting for the stop itself makes sure that the service runs no further once this returns.
  // What clients then send gathers in the kernel, and the service finds it all together after
  // SIGCONT.
  int status = 0;
  ::waitpid(pid_, &status, WUNTRACED);
}

void Service::closeStderrReader() {
  ::close(reader_);
  // Marks the reader as gone for drainReader and release. What was captured before stays
  // available, while the service's later writes to a pipe find no reader.
  reader_ = -1;
}

int connectTo(const char* host, int port, int receiveBuffer, int segmentSize) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const std::string_view text(host);
  const std::size_t percent = text.find('%');
  // An IPv6 host may carry a zone, which inet_pton does not accept: "fe80::1%eth0" is split into
  // the address "fe80::1" and the interface eth0, whose index becomes the scope. Without a percent
  // sign the whole text is the address.
  const std::string v6Address(text.substr(0, percent));
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, v6Address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (percent != std::string_view::npos) {
      v6->sin6_scope_id = ::if_nametoindex(std::string(text.substr(percent + 1)).c_str());
    }
    length = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before the connect, so that the window offered from the start fits the buffer.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // Set before the connect because the segment size is announced in the handshake.
  if (segmentSize > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof segmentSize);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // close may change errno, and the caller is to see why the connect failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int connectServiceFrom(const char* source, int buffers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (buffers > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is still zero here, so the kernel picks a free one on the source address. The same
  // structure is then filled again with the service's address for the connect.
  if (::inet_pton(AF_INET, source, &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9000);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an exception here, where SIGPIPE
    // would end the whole test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

// Reads what arrives within the deadline; stops early once `done` says so or the peer closed.
template <class Done>
std::string readWhile(int fd, std::chrono::milliseconds timeout, Done done, bool* closed) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  if (closed != nullptr) *closed = false;
  // The condition is tested before the first read, so a wish that is already met reads nothing.
  // With a timeout of zero the loop still takes all that has arrived, since poll then reports only
  // what is ready.
  while (!done(got)) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, remainingMs(deadline)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Both an orderly end and a reset count as closed; running out of time does not.
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::size_t countHeads(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("\r\n\r\n"); at != std::string::npos;
       at = text.find("\r\n\r\n", at + 4)) {
    ++count;
  }
  return count;
}

}  // namespace

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  return readWhile(
      fd, timeout, [](const std::string&) { return false; }, nullptr);
}

// Counts blank lines that end a head, so a body may be cut short or missing from the result, and
// bytes after the last wanted head may be in it. On a timeout or a close it returns fewer heads.
std::string readHeads(int fd, int heads, std::chrono::milliseconds timeout) {
  return readWhile(
      fd, timeout,
      [heads](const std::string& got) {
        return countHeads(got) >= static_cast<std::size_t>(heads);
      },
      nullptr);
}

std::string readBytes(int fd, std::size_t size, std::chrono::milliseconds timeout) {
  return readWhile(
      fd, timeout, [size](const std::string& got) { return got.size() >= size; }, nullptr);
}

// Reads and throws away whatever arrives before the close, so a test must take the replies it
// wants to check first.
bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  bool closed = false;
  readWhile(
      fd, timeout, [](const std::string&) { return false; }, &closed);
  return closed;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Returns the last count rather than a yes or no, so that a failed comparison in a test shows how
// many descriptors there were.
std::size_t descriptorsOnceAt(pid_t pid, std::size_t wanted, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t count = openDescriptors(pid);
  while (count != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = openDescriptors(pid);
  }
  return count;
}

// Only a date of the exact fixed form is replaced; one written in another way stays in the text
// and makes the comparison fail.
std::string maskDates(const std::string& reply) {
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  return std::regex_replace(reply, date, "Date: <date>");
}

std::size_t unmaskedSize(std::string_view masked) {
  constexpr std::string_view kMask = "<date>";
  constexpr std::size_t kDateSize = 29;
  std::size_t size = masked.size();
  for (std::size_t at = masked.find(kMask); at != std::string_view::npos;
       at = masked.find(kMask, at + 1)) {
    // Each mask of 6 bytes stands for a date of 29, so 23 are added for each: "Date: <date>" and
    // its line end are 14 bytes masked and 37 as sent.
    size += kDateSize - kMask.size();
  }
  return size;
}

// The request has to be one after which the service closes, or this waits for the whole timeout
// before it returns.
std::string exchange(const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = connectService();
  if (fd < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  sendAll(fd, request);
  const std::string reply = readUntilClosed(fd, timeout);
  ::close(fd);
  return reply;
}

int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return portOf(address);
}

// pidfd_open and pidfd_getfd go through syscall: the C library declares them without C linkage.
int serviceEndOf(pid_t service, int client, int* number) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  if (process < 0) return -1;
  int found = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/fd")) {
    // Copies each of the service's descriptors into this process to ask who is at its other end.
    // One closed since the directory was listed cannot be copied and is passed over.
    const int copy = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    if (copy < 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // The match is by port: if the client is bound to 40000, the service's end is the socket whose
    // peer has port 40000. Files and listening sockets have no peer and fail the call. The
    // matching copy is handed to the caller, who must close it; the others are closed here.
    if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        portOf(peer) == localPort(client)) {
      found = copy;
      if (number != nullptr) *number = std::stoi(entry.path().filename());
      break;
    }
    ::close(copy);
  }
  ::close(process);
  return found;
}

void waitUntilWindowStaysFull(int fd) {
  int waiting = -1;
  for (int tries = 0, still = 0; tries < 200 && still < 5; ++tries) {
    std::this_thread::sleep_for(10ms);
    int now = 0;
    ::ioctl(fd, SIOCINQ, &now);
    // Full is taken to mean that the count of unread bytes is above zero and the same as at the
    // look before, five times running. For looks of 4000, 9000 and then 9000 five more times, it
    // ends at the last. It gives up quietly after 200 looks, about 2 s.
    still = now > 0 && now == waiting ? still + 1 : 0;
    waiting = now;
  }
}

bool lateByteMeetsReset(int fd) {
  // The reset may have arrived already, in which case the send itself fails. Otherwise the byte
  // goes out and the answer to it is awaited below.
  if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return errno == ECONNRESET || errno == EPIPE;
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    // After the service's end, the reset shows as the socket's error, not in what recv returns.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

long processorTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command's closing parenthesis: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  // Eleven words are passed over: the state and the ten fields from 4 to 13. The search for the
  // last parenthesis above is needed because a command name may itself hold spaces and
  // parentheses.
  for (int i = 0; i < 11; ++i) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return user + system;
}

namespace {

// Whether a thread of the process is running or ready to run (its state is R).
bool someThreadRunnable(pid_t pid) {
  // With an error code, a process that has already ended gives an empty listing instead of an
  // exception. A thread that ends after the listing leaves an empty text, which the length check
  // below passes over.
  std::error_code gone;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::ifstream file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // After the command's closing parenthesis and a space: the state.
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Samples the threads' states about every 5 ms and returns the part of the looks that found one
// runnable: 5 of 20 gives 0.25. A service that waits stays near 0 and one that spins comes near 1.
// A span of zero gives 0.
double runnableShare(pid_t pid, std::chrono::milliseconds span) {
  int looks = 0;
  int runnable = 0;
  for (const auto deadline = Clock::now() + span; Clock::now() < deadline; ++looks) {
    if (someThreadRunnable(pid)) ++runnable;
    std::this_thread::sleep_for(5ms);
  }
  return looks == 0 ? 0.0 : static_cast<double>(runnable) / looks;
}

// The requests do not ask for a close, so they can be sent in one go on a single connection and
// each be answered there in turn.
std::string redirectRequests(int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) requests += "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n";
  return requests;
}

}  // namespace heartbeat::e2e
