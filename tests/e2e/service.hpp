// Test harness: the real heartbeatd binary as a child process, and raw clients over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace heartbeat::e2e {

using namespace std::chrono_literals;

// Where the service's standard error goes.
enum class StderrTo { File, Pipe, Terminal, DevFull };

struct ServiceOptions {
  StderrTo stderrTo = StderrTo::File;
  std::vector<std::string> args = {};
  std::optional<unsigned long> fileLimit = {};      // the soft RLIMIT_NOFILE of the service
  std::optional<unsigned long> fileSizeLimit = {};  // RLIMIT_FSIZE in bytes, as `ulimit -f` sets
  // Runs the service on this many of the processors the test may use (all of them when unset).
  std::optional<int> processors = {};
  // SIGHUP, SIGINT, SIGTERM and SIGPIPE blocked in the mask the service inherits, as a launcher
  // that blocks them in its own threads passes them on.
  bool blockedSignals = false;
  // Those of SIGHUP, SIGINT, SIGTERM and SIGPIPE that the service inherits ignored, as a launcher
  // that ignores them passes them on; the others it inherits at their default action.
  std::vector<int> ignoredAtStart = {};
  // Descriptors the service starts with closed, as `heartbeatd 2>&-` would.
  std::vector<int> closedAtStart = {};
  bool waitUntilServing = true;
  // O_NONBLOCK set on the open file of standard error, as another process sharing it may set it.
  bool nonBlockingStderr = false;
  // The capacity in bytes of the standard-error pipe (StderrTo::Pipe), when not the default.
  std::optional<int> pipeCapacity = {};
  // The service is PID 1 of a PID namespace of its own, as in a container without an init.
  bool firstOfPidNamespace = false;
  // A shared object of tests/faults loaded into the service before its own libraries
  // (LD_PRELOAD), which makes a system call fail as the kernel seldom does; the variables added to
  // the service's environment tell it which and how.
  std::string preload = {};
  std::vector<std::string> environment = {};
  // /dev covered by an empty file system in a mount namespace of the service's own, so that the
  // service cannot open /dev/null.
  bool devHidden = false;
  // The hosts file the service resolves localhost by, when not empty: this text, bound over
  // /etc/hosts in a mount namespace of the service's own.
  std::string hosts = {};
};

// A service manager's notification socket, a datagram socket under an abstract name of its own:
// variable() is the NOTIFY_SOCKET setting that names it, for ServiceOptions::environment.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string variable() const { return "NOTIFY_SOCKET=" + name_; }
  // The next datagram that arrives within `timeout`; nullopt when none does.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string name_;
};

// The shared object of the fault fixture tests/faults/NAME.cpp, for ServiceOptions::preload.
std::string faultFixture(const char* name);

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the service wrote on standard error so far (File, Pipe and Terminal).
  std::string stderrText();
  // Polls stderrText() until it holds `count` lines or `timeout` passes.
  std::string waitForLines(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Waits for the process to end; returns the raw wait status, or nullopt after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  void signal(int sig);
  // Stops the process (SIGSTOP) and returns once every thread of it has stopped; SIGCONT resumes.
  void stop();
  // The read end of the standard-error pipe (StderrTo::Pipe), to be closed by a test.
  void closeStderrReader();

 private:
  // Closes the connection that showed the service serving, and returns once the service has given
  // back its end of it.
  void awaitProbeGivenBack(int probe);
  // Ends the process and throws `why`, for a start that failed.
  [[noreturn]] void abandon(const char* why);
  // Ends the process if it runs, and gives back its standard error's reader and file.
  void release();
  void drainReader();

  pid_t pid_ = -1;
  bool exited_ = false;
  int reader_ = -1;  // pipe or terminal master
  std::string filePath_;
  std::string hostsPath_;
  std::string captured_;
};

// Connects to host:port (IPv4 or IPv6 literal, the latter with an interface's name after "%" for
// its zone); -1 and errno set on failure. A positive `receiveBuffer` sets SO_RCVBUF to it first;
// a positive `segmentSize` sets TCP_MAXSEG, by which the service's end sizes its sending buffer (a
// small one takes few replies).
int connectTo(const char* host, int port, int receiveBuffer = 0, int segmentSize = 0);
inline int connectService(int receiveBuffer = 0, int segmentSize = 0) {
  return connectTo("127.0.0.1", 9000, receiveBuffer, segmentSize);
}

// Connects to the service from `source`, an address of 127.0.0.0/8 other than 127.0.0.1, which the
// log lines of its requests tell from the others'; -1 on failure. A positive `buffers` sets the
// socket's SO_SNDBUF and SO_RCVBUF to it first.
int connectServiceFrom(const char* source, int buffers = 0);

void sendAll(int fd, const std::string& bytes);
// Reads until the peer closes or `timeout` passes in all; returns what arrived.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 3s);
// Reads until `out` holds `heads` response heads with no body (each ends in an empty line).
std::string readHeads(int fd, int heads, std::chrono::milliseconds timeout = 3s);
// Reads until `size` bytes have arrived, the peer closes or `timeout` passes in all.
std::string readBytes(int fd, std::size_t size, std::chrono::milliseconds timeout);
// True when the peer has closed the connection (read returns 0) within `timeout`.
bool peerClosed(int fd, std::chrono::milliseconds timeout = 2s);

// `count` pipelined requests for redirects, several times their bytes of reply each.
std::string redirectRequests(int count);
// The reply to each of them, with a Date as long as any (maskDates makes them alike).
inline constexpr std::string_view kRedirectReply =
    "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
    "Location: /b\r\nDate: Tue, 22 Dec 2026 08:00:00 GMT\r\nContent-Length: 37\r\n\r\n"
    "<a href=\"/b\">Moved Permanently</a>.\n\n";

// Returns once the bytes unread on `fd` have stayed the same for a while (50 ms), or after 2 s:
// the client's window is full, and the service waits for room to send the rest of its reply.
void waitUntilWindowStaysFull(int fd);

// Sends one byte on a connection whose end the service has sent: true when the service answers it
// with a reset within 2 s (it has closed its socket), false when the byte is taken and dropped.
bool lateByteMeetsReset(int fd);

// The processor time the process has used so far, in clock ticks (user and system).
long processorTicks(pid_t pid);
// The share of looks, 5 ms apart over `span`, at which some thread of the process was running or
// ready to run: about 0 for a service that waits for events, about 1 for one whose loop is woken
// again and again, however many other processes share its processors (the processor time it
// gets then may be small).
double runnableShare(pid_t pid, std::chrono::milliseconds span);

// How many descriptors the process holds.
std::size_t openDescriptors(pid_t pid);
// How many descriptors the process holds, once that number is `wanted` or after `timeout`.
std::size_t descriptorsOnceAt(pid_t pid, std::size_t wanted,
                              std::chrono::milliseconds timeout = 2s);

// The local port of a client's socket.
int localPort(int fd);
// The service's end of the connection `client` made, duplicated from the service's descriptor
// table into this process (which then holds the socket too, as a process reading /proc/PID/fd
// does for a moment), and its number in the service's table in `number` when given; -1 when it is
// not found.
int serviceEndOf(pid_t service, int client, int* number = nullptr);

// Replaces the 29-byte IMF-fixdate after each "Date: " with "<date>", checking its shape.
std::string maskDates(const std::string& reply);
// The size of the bytes that `masked` (a reply with its dates masked) stands for: each "<date>"
// as long as the real one.
std::size_t unmaskedSize(std::string_view masked);

// One request over a fresh connection; the raw reply up to the peer's close or a head.
std::string exchange(const std::string& request, std::chrono::milliseconds timeout = 1s);

}  // namespace heartbeat::e2e
