// The logger end to end on real descriptors: form choice, threshold, write failures, fatal,
// threads.
#include "logging/level_logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_text.hpp"
#include "logging/terminal_form.hpp"
#include "tests/unit/logging/pseudo_terminal.hpp"

namespace heartbeat {
namespace {

// Both ends of a pipe whose reading end does not block.
struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readEnd = fds[0];
    writeEnd = fds[1];
    fcntl(readEnd, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
  }
  int readEnd;
  int writeEnd;
};

// Everything that can be read from `fd` now.
std::string readAvailable(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(got));
  return bytes;
}

// One whole line from `fd`, waiting for it as long as a terminal may take to pass it on.
std::string readLine(int fd) {
  std::string bytes;
  pollfd readable{fd, POLLIN, 0};
  while (!bytes.ends_with('\n') && poll(&readable, 1, 5000) > 0) bytes += readAvailable(fd);
  return bytes;
}

// The write requests the calling thread has made so far, as the kernel counts them; read with
// plain system calls, which write nothing themselves.
long writeRequestsOfThisThread() {
  const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  const std::string io = readAvailable(fd);
  close(fd);
  const std::size_t at = io.find("syscw: ");
  return at == std::string::npos ? -1 : std::atol(io.c_str() + at + 7);
}

std::string wallStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::string(secondTexts(now.tv_sec).rfc3339Local());
}

class LevelLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

TEST_F(LevelLoggerTest, PipeGetsPlainLines) {
  Pipe out;
  LevelLogger logger(out.writeEnd);
  const std::string before = wallStamp();
  logger.logAt(kLevelInfo, "Received a heartbeat query from %s", "127.0.0.1");
  const std::string after = wallStamp();

  const std::string line = readAvailable(out.readEnd);
  const std::string tail = "\" level=info msg=\"Received a heartbeat query from 127.0.0.1\"\n";
  ASSERT_TRUE(line.starts_with("time=\"")) << line;
  ASSERT_TRUE(line.ends_with(tail)) << line;
  const std::string stamp = line.substr(6, line.size() - 6 - tail.size());
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
}

// A format tells the plain line how much of its message is known plain: the text before its first
// '%', and only up to what needs a look.
TEST(LogFormatTest, TheKnownHeadIsTheTextBeforeTheFirstPercent) {
  EXPECT_EQ(LogFormat("Received a heartbeat query from %s").quotedHead, 32u);
  EXPECT_EQ(LogFormat("a b %s c d").quotedHead, 4u);
  EXPECT_EQ(LogFormat("a b %% c d").quotedHead, 4u);
  EXPECT_EQ(LogFormat("%s and more").quotedHead, 0u);
  EXPECT_EQ(LogFormat("no conversion here").quotedHead, 18u);
  EXPECT_EQ(LogFormat("x=\"%s\"").quotedHead, 2u);  // up to the quote
}

TEST_F(LevelLoggerTest, ThresholdDropsLessSevereLevels) {
  Pipe out;
  LevelLogger logger(out.writeEnd, kLevelInfo);
  logger.logAt(kLevelDebug, "debug %s", "x");
  logger.logAt(kLevelTrace, "trace");
  logger.logAt(99, "beyond trace");
  EXPECT_EQ(readAvailable(out.readEnd), "");
  for (LogLevel level : {kLevelPanic, kLevelError, kLevelWarning, kLevelInfo}) {
    logger.logAt(level, "m");
    EXPECT_NE(readAvailable(out.readEnd), "") << level;
  }

  LevelLogger everything(out.writeEnd, 1000);
  everything.logAt(kLevelTrace, "t");
  EXPECT_TRUE(readAvailable(out.readEnd).ends_with(" level=trace msg=t\n"));
  everything.logAt(kLevelTrace + 1, "beyond trace");
  EXPECT_EQ(readAvailable(out.readEnd), "");
}

TEST_F(LevelLoggerTest, TerminalGetsTerminalLines) {
  PseudoTerminal tty;
  LevelLogger logger(tty.terminal);
  logger.logAt(kLevelWarning, "Unexpected remote address %s: %q", "x", "bad");
  const std::string line = readLine(tty.controller);
  const std::string message = "Unexpected remote address x: \"bad\"";
  const std::string tail = "] " + message + std::string(44 - message.size(), ' ') + " \n";
  ASSERT_TRUE(line.starts_with("\x1b[33mWARN\x1b[0m[")) << line;
  ASSERT_TRUE(line.ends_with(tail)) << line;
  EXPECT_EQ(line.size(), std::string("\x1b[33mWARN\x1b[0m[0000").size() + tail.size()) << line;
}

TEST_F(LevelLoggerTest, TerminalLinesCountTheSecondsSinceStart) {
  const auto elapsed = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return secondsSinceStart(now);
  };
  // A count of zero cannot tell a clock read from none: wait until it is one, at most a second
  // after this process started.
  while (elapsed() < 1) usleep(10'000);
  PseudoTerminal tty;
  LevelLogger logger(tty.terminal);
  const std::int64_t before = elapsed();
  logger.logAt(kLevelInfo, "counted");
  const std::int64_t after = elapsed();
  const std::string line = readLine(tty.controller);
  const std::string prefix = "\x1b[36mINFO\x1b[0m[";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::int64_t shown = std::atoll(line.c_str() + prefix.size());
  EXPECT_TRUE(shown >= before && shown <= after) << line;
}

TEST_F(LevelLoggerTest, FormIsChosenOnceByTheFirstLine) {
  Pipe out;
  PseudoTerminal tty;
  const int fd = dup(out.writeEnd);
  LevelLogger logger(fd);
  logger.logAt(kLevelInfo, "first");
  EXPECT_TRUE(readAvailable(out.readEnd).starts_with("time="));
  dup2(tty.terminal, fd);  // the same descriptor is now a terminal
  logger.logAt(kLevelInfo, "second");
  EXPECT_TRUE(readLine(tty.controller).starts_with("time=")) << "form changed";
  close(fd);
}

TEST_F(LevelLoggerTest, FailedWriteIsReportedAndTheCallReturns) {
  // A datagram socket refuses a line larger than its send buffer but takes the short report.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const int sendBuffer = 4096;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  LevelLogger logger(fds[1]);
  logger.logAt(kLevelInfo, "%s", std::string(64 * 1024, 'x'));
  EXPECT_EQ(readAvailable(fds[0]), "Failed to write to log, write /dev/stderr: message too long\n");
  logger.logAt(kLevelInfo, "next");
  EXPECT_TRUE(readAvailable(fds[0]).ends_with(" level=info msg=next\n"));
  close(fds[0]);
  close(fds[1]);

  // A full device takes neither the line nor its report: each lost line costs the line's write
  // and the report's, none retried, and the call returns.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  LevelLogger fullLogger(full);
  for (const char* message : {"lost", "lost again"}) {
    const long before = writeRequestsOfThisThread();
    fullLogger.logAt(kLevelError, "%s", message);
    EXPECT_EQ(writeRequestsOfThisThread() - before, 2) << message;
  }
  close(full);
}

TEST_F(LevelLoggerTest, LineAfterATornOneStartsOnALineOfItsOwn) {
  // A file that may grow by one page only: a longer line goes out in part, then the next write
  // fails, as on a device that fills up in the middle of a line. The line is torn well inside it,
  // and just before its own line end.
  const rlim_t page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  std::size_t lineBeyondMessage = 0;  // the bytes of a line around its message
  {
    Pipe measure;
    LevelLogger(measure.writeEnd).logAt(kLevelInfo, "%s", "t");
    lineBeyondMessage = readAvailable(measure.readEnd).size() - 1;
  }
  for (const std::size_t messageLength : {2 * page, page + 1 - lineBeyondMessage}) {
    SCOPED_TRACE(messageLength);
    char path[] = "/tmp/level-logger-torn-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const auto previousAction = std::signal(SIGXFSZ, SIG_IGN);
    rlimit onePage = unlimited;
    onePage.rlim_cur = page;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &onePage), 0);
    const auto contents = [file] {
      std::string bytes(1 << 16, '\0');
      const ssize_t got = pread(file, bytes.data(), bytes.size(), 0);
      bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      return bytes;
    };
    LevelLogger logger(file);
    logger.logAt(kLevelInfo, "%s", std::string(messageLength, 't'));
    const std::string torn = contents();
    // Room for one byte more: the torn part's line end goes out, then the next line is lost whole.
    rlimit onePageAndAByte = unlimited;
    onePageAndAByte.rlim_cur = page + 1;
    setrlimit(RLIMIT_FSIZE, &onePageAndAByte);
    logger.logAt(kLevelInfo, "lost");
    setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, previousAction);
    ASSERT_EQ(torn.size(), page) << "the line was not torn";
    ASSERT_TRUE(torn.starts_with("time=\"")) << torn;

    // Room again: the torn part was ended once, the next lines are whole and nothing else is added.
    logger.logAt(kLevelInfo, "after");
    logger.logAt(kLevelInfo, "later");
    const std::string next = contents().substr(page);
    close(file);
    ASSERT_TRUE(next.starts_with("\ntime=\"")) << next;
    const std::size_t second = next.find("\ntime=\"", 1);
    ASSERT_NE(second, std::string::npos) << next;
    EXPECT_TRUE(next.substr(0, second + 1).ends_with("\" level=info msg=after\n")) << next;
    EXPECT_TRUE(next.ends_with("\" level=info msg=later\n")) << next;
  }
}

TEST_F(LevelLoggerTest, FullNonBlockingOutputIsWaitedForAndNoLineIsLost) {
  // Standard error may be a pipe that another process made non-blocking, with a reader slower
  // than the lines come: a full pipe holds the line back until there is room, and each line,
  // longer than the pipe holds or not, arrives whole.
  for (const std::size_t length : {std::size_t{100}, std::size_t{10'000}}) {
    Pipe out;
    const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(fcntl(out.writeEnd, F_SETPIPE_SZ, page), page);
    fcntl(out.writeEnd, F_SETFL, O_NONBLOCK);
    LevelLogger logger(out.writeEnd);
    const std::string message(length, 'n');
    constexpr int kLines = 60;
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) logger.logAt(kLevelInfo, "%s", message);
    });
    std::string received;
    pollfd readable{out.readEnd, POLLIN, 0};
    while (std::count(received.begin(), received.end(), '\n') < kLines &&
           poll(&readable, 1, 5000) > 0) {
      char chunk[512];  // less than a line at a time: the writer finds the pipe full often
      const ssize_t got = read(out.readEnd, chunk, sizeof chunk);
      if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    }
    writer.join();
    received += readAvailable(out.readEnd);
    const std::string tail = "\" level=info msg=" + message + "\n";
    std::size_t lines = 0;
    for (std::size_t at = 0; at < received.size(); ++lines) {
      const std::size_t end = received.find('\n', at) + 1;
      const std::string line = received.substr(at, end - at);
      ASSERT_TRUE(line.starts_with("time=\"") && line.ends_with(tail))
          << "length " << length << ", line " << lines << ": " << line.substr(0, 80);
      at = end;
    }
    EXPECT_EQ(lines, std::size_t{kLines}) << "length " << length;
  }
}

void ignoreSignal(int) {}

TEST_F(LevelLoggerTest, PartialWritesAreContinued) {
  // A signal that stops a blocked write to a full pipe makes it return the part it wrote.
  struct sigaction interrupting {};
  interrupting.sa_handler = &ignoreSignal;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

  Pipe out;
  const int capacity = fcntl(out.writeEnd, F_GETPIPE_SZ);
  const std::string big(4 * static_cast<std::size_t>(capacity), 'b');
  LevelLogger logger(out.writeEnd);
  std::thread writer([&] { logger.logAt(kLevelInfo, "%s", big); });
  int queued = 0;
  while (ioctl(out.readEnd, FIONREAD, &queued) == 0 && queued < capacity) usleep(1000);
  pthread_kill(writer.native_handle(), SIGUSR1);

  const std::string received = readLine(out.readEnd);
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(received.ends_with(" level=info msg=" + big + "\n")) << received.size();
}

// Counted by the handler on the writer's thread, read by the test's: a lock-free atomic, safe in
// both.
std::atomic<int> signalsHandled{0};
void countSignal(int) { signalsHandled.fetch_add(1); }

// Whether the thread `tid` of this process is blocked in the system call `number` now.
bool blockedIn(pid_t tid, long number) {
  const int fd =
      open(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 && std::atol(text) == number && text[std::to_string(number).size()] == ' ';
}

TEST_F(LevelLoggerTest, InterruptedWritesAndWaitsAreContinued) {
  // A signal that stops a write to a full pipe before its first byte, or the wait for room in a
  // full non-blocking one, makes the call fail with EINTR: the line still goes out whole, with no
  // report of a failure.
  struct sigaction interrupting {};
  interrupting.sa_handler = &countSignal;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);
#ifdef SYS_poll
  const long waitCall = SYS_poll;
#else
  const long waitCall = SYS_ppoll;
#endif
  for (const bool nonBlocking : {false, true}) {
    Pipe out;
    fcntl(out.writeEnd, F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'f');
    std::size_t filled = 0;
    for (const std::size_t chunk : {fill.size(), std::size_t{1}}) {
      for (ssize_t put; (put = write(out.writeEnd, fill.data(), chunk)) > 0;) filled += put;
    }
    if (!nonBlocking) fcntl(out.writeEnd, F_SETFL, 0);
    LevelLogger logger(out.writeEnd);
    std::atomic<pid_t> writerId{0};
    std::thread writer([&] {
      writerId = gettid();
      logger.logAt(kLevelInfo, "after the signal");
    });
    const long call = nonBlocking ? waitCall : SYS_write;
    for (int i = 0; i < 5000 && !(writerId != 0 && blockedIn(writerId, call)); ++i) usleep(1000);
    EXPECT_TRUE(blockedIn(writerId, call)) << "non-blocking " << nonBlocking;
    const int handled = signalsHandled;
    pthread_kill(writer.native_handle(), SIGUSR1);
    // Drained only once the call has returned to the handler: room made sooner would let the
    // write finish before it sees the signal.
    for (int i = 0; i < 5000 && signalsHandled == handled; ++i) usleep(1000);

    std::string received;
    pollfd readable{out.readEnd, POLLIN, 0};
    while (!received.ends_with('\n') && poll(&readable, 1, 5000) > 0)
      received += readAvailable(out.readEnd);
    writer.join();
    const std::string line = received.substr(std::min(filled, received.size()));
    EXPECT_TRUE(line.starts_with("time=\"") &&
                line.ends_with(" level=info msg=\"after the signal\"\n"))
        << "non-blocking " << nonBlocking << ": " << line;
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

int observedFd = -1;
std::string linesBeforeExit;
int exitStatus = -1;
struct ExitCalled {};

void recordingExit(int status) {
  linesBeforeExit = readAvailable(observedFd);
  exitStatus = status;
  throw ExitCalled{};
}

TEST_F(LevelLoggerTest, FatalWritesItsLineThenExitsWithOne) {
  Pipe out;
  observedFd = out.readEnd;
  // A threshold below fatal still lets the fatal line through.
  LevelLogger logger(out.writeEnd, kLevelPanic, &recordingExit);
  EXPECT_THROW(logger.logFatal("Failed to create HTTP server: %s", "boom"), ExitCalled);
  EXPECT_EQ(exitStatus, 1);
  EXPECT_TRUE(
      linesBeforeExit.ends_with(" level=fatal msg=\"Failed to create HTTP server: boom\"\n"))
      << linesBeforeExit;
}

TEST_F(LevelLoggerTest, FatalLineInABatchIsWrittenWithTheLinesBeforeItThenExits) {
  Pipe out;
  observedFd = out.readEnd;
  LevelLogger logger(out.writeEnd, kLevelInfo, &recordingExit);
  {
    const LevelLogger::LineBatch batch;
    logger.logAt(kLevelInfo, "waiting");
    EXPECT_THROW(logger.logFatal("gone"), ExitCalled);
  }
  EXPECT_NE(linesBeforeExit.find(" level=info msg=waiting\n"), std::string::npos)
      << linesBeforeExit;
  EXPECT_TRUE(linesBeforeExit.ends_with(" level=fatal msg=gone\n")) << linesBeforeExit;
  EXPECT_EQ(readAvailable(out.readEnd), "");
}

TEST_F(LevelLoggerTest, BatchedLinesWaitForTheBatchEndOrItsFillingAndKeepTheirOrder) {
  Pipe out;
  LevelLogger logger(out.writeEnd);
  auto messages = [&] {
    std::string text;
    const std::string all = readAvailable(out.readEnd);
    for (std::size_t at = all.find(" msg="); at != std::string::npos;
         at = all.find(" msg=", at + 1))
      text += all.substr(at + 5, all.find('\n', at) - at - 5) + ";";
    return text;
  };
  {
    const LevelLogger::LineBatch batch;
    logger.logAt(kLevelInfo, "one");
    logger.logAt(kLevelDebug, "dropped");
    {
      const LevelLogger::LineBatch inner;
      logger.logAt(kLevelInfo, "two");
    }
    EXPECT_EQ(messages(), "") << "only the outermost batch's end writes";
    logger.logAt(kLevelInfo, "three");
  }
  EXPECT_EQ(messages(), "one;two;three;");
  logger.logAt(kLevelInfo, "unbatched");
  EXPECT_EQ(messages(), "unbatched;");

  {
    const LevelLogger::LineBatch batch;
    std::string expected;
    for (std::size_t i = 0; i < LevelLogger::kBatchLines; ++i) {
      logger.logAt(kLevelInfo, "n%d", static_cast<int>(i));
      expected += "n" + std::to_string(i) + ";";
    }
    EXPECT_EQ(messages(), expected) << "a full batch is written at once";
    const std::string big(LevelLogger::kBatchBytes, 'b');
    logger.logAt(kLevelInfo, "%s", big);
    EXPECT_EQ(messages(), big + ";") << "so is one of many bytes";
    const std::size_t besidesMessage = ("time=\"" + wallStamp() + "\" level=info msg=\n").size();
    const std::string filling(LevelLogger::kBatchBytes - besidesMessage, 'f');
    logger.logAt(kLevelInfo, "%s", filling);
    EXPECT_EQ(messages(), filling + ";") << "and a line of exactly kBatchBytes bytes";
    logger.logAt(kLevelInfo, "last");
    EXPECT_EQ(messages(), "");
  }
  EXPECT_EQ(messages(), "last;");
}

TEST_F(LevelLoggerTest, BatchedLinesOfAnotherLoggerGoOutBeforeALineOfThisOne) {
  Pipe out;
  LevelLogger first(out.writeEnd);
  LevelLogger second(out.writeEnd);
  const LevelLogger::LineBatch batch;
  first.logAt(kLevelInfo, "first");
  second.logAt(kLevelInfo, "second");
  const std::string written = readAvailable(out.readEnd);
  EXPECT_TRUE(written.ends_with(" msg=first\n")) << written;
  EXPECT_EQ(written.find("second"), std::string::npos) << written;
}

// Death tests run first, before other tests leave threads behind.
using LevelLoggerDeathTest = LevelLoggerTest;

TEST_F(LevelLoggerDeathTest, FatalEndsTheProcess) {
  EXPECT_EXIT(
      {
        LevelLogger logger(STDERR_FILENO);
        logger.logFatal("Failed to create HTTP server: %s", "boom");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Failed to create HTTP server: boom\"\n");
}

// A fatal line never returns to its caller, even through an exit action that does.
TEST_F(LevelLoggerDeathTest, FatalEndsTheProcessWithOneWhenTheExitActionReturns) {
  EXPECT_EXIT(
      {
        LevelLogger logger(STDERR_FILENO, kLevelInfo, [](int) {});
        logger.logFatal("gone");
      },
      testing::ExitedWithCode(1), "level=fatal msg=gone\n");
}

// A fatal line lost to a failed write still ends the process with 1, its report lost with it.
TEST_F(LevelLoggerDeathTest, FatalEndsTheProcessWithOneWhenItsLineCannotBeWritten) {
  EXPECT_EXIT(
      {
        LevelLogger logger(open("/dev/full", O_WRONLY | O_CLOEXEC));
        logger.logFatal("Failed to create HTTP server: %s", "boom");
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(LevelLoggerDeathTest, ClosedPipeEndsTheProcessBySigpipe) {
  EXPECT_EXIT(
      {
        Pipe out;
        close(out.readEnd);
        out.readEnd = -1;
        LevelLogger logger(out.writeEnd);
        logger.logAt(kLevelInfo, "into a closed pipe");
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

TEST_F(LevelLoggerTest, ConcurrentLinesNeverInterleave) {
  const int fd = memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    LevelLogger logger(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Half the threads write their lines in batches of a few.
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines;) {
          const int batchEnd = t % 2 == 0 || i + 7 > kLines ? i + 1 : i + 7;
          std::optional<LevelLogger::LineBatch> batch;
          if (t % 2 != 0) batch.emplace();
          for (; i < batchEnd; ++i) logger.logAt(kLevelInfo, "thread %d line %d", t, i);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  lseek(fd, 0, SEEK_SET);
  std::string all;
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    all.append(chunk, static_cast<std::size_t>(got));
  close(fd);

  std::set<std::string> messages;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    const std::size_t msg = line.find(" level=info msg=\"");
    ASSERT_TRUE(line.starts_with("time=\"") && msg != std::string::npos && line.ends_with("\""))
        << line;
    messages.insert(line.substr(msg));
    start = end + 1;
  }
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LevelLoggerTest, LongLinesFromManyThreadsReachAPipeWhole) {
  // A pipe of one page takes a line of several pages in parts, waiting for its reader between
  // them; only the log lock keeps another thread's line from getting in between the parts.
  Pipe out;
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(fcntl(out.writeEnd, F_SETPIPE_SZ, page), page);
  fcntl(out.readEnd, F_SETFL, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::size_t fill = 3 * static_cast<std::size_t>(page);
  std::string all;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t got;
    while ((got = read(out.readEnd, chunk, sizeof chunk)) > 0)
      all.append(chunk, static_cast<std::size_t>(got));
  });
  {
    LevelLogger logger(out.writeEnd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t, fill] {
        const std::string body(fill, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.logAt(kLevelInfo, "%d %d %s", t, i, body);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  close(out.writeEnd);  // the reader's end of file
  out.writeEnd = -1;
  reader.join();

  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    const std::size_t msg = line.find(" level=info msg=\"");
    ASSERT_TRUE(line.starts_with("time=\"") && msg != std::string::npos) << line.substr(0, 200);
    int t = -1, i = -1, length = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + msg + 17, "%d %d %n", &t, &i, &length), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
    EXPECT_TRUE(line.substr(msg + 17 + static_cast<std::size_t>(length)) ==
                std::string(fill, static_cast<char>('a' + t)) + "\"")
        << "line " << i << " of thread " << t << " is not whole";
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace heartbeat
