// Terminal lines: colours and labels, zero-filled seconds, the 44-character column, the trailing
// LF.
#include "logging/terminal_form.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/unit/logging/pseudo_terminal.hpp"

namespace heartbeat {
namespace {

// Starting from an empty string makes the result exactly what one call appends, so the cases below
// compare the whole line, colour codes and LF included.
std::string terminalLine(LogLevel level, std::int64_t seconds, std::string_view message) {
  std::string line;
  appendTerminalLine(line, level, seconds, message);
  return line;
}

TEST(TerminalFormTest, LabelsColoursAndSeconds) {
  // "hi" takes 2 of the column's 44 characters, so 42 spaces fill it. The space before the LF in
  // each expected line comes on top of them.
  const std::string pad(44 - 2, ' ');
  const struct {
    LogLevel level;
    std::int64_t seconds;
    std::string line;
  } cases[] = {
      {kLevelPanic, 0, "\x1b[31mPANI\x1b[0m[0000] hi" + pad + " \n"},
      {kLevelFatal, 1, "\x1b[31mFATA\x1b[0m[0001] hi" + pad + " \n"},
      {kLevelError, 12, "\x1b[31mERRO\x1b[0m[0012] hi" + pad + " \n"},
      {kLevelWarning, 9999, "\x1b[33mWARN\x1b[0m[9999] hi" + pad + " \n"},
      {kLevelInfo, 10000, "\x1b[36mINFO\x1b[0m[10000] hi" + pad + " \n"},
      {kLevelDebug, 123456, "\x1b[37mDEBU\x1b[0m[123456] hi" + pad + " \n"},
      {kLevelTrace, 5, "\x1b[37mTRAC\x1b[0m[0005] hi" + pad + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalLine(c.level, c.seconds, "hi"), c.line);
}

TEST(TerminalFormTest, MessageColumn) {
  const std::string prefix = "\x1b[36mINFO\x1b[0m[0012] ";
  const std::string exact(44, 'x');
  const std::string longer(50, 'y');
  // Worked widths: the address message has 41 characters and gets 3 spaces; "caf\xc3\xa9" is 5
  // bytes but 4 characters and gets 40. In "two\n\n" the LF that stays counts as a character, so 4
  // + 40 again makes 44.
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"Received a heartbeat query from 127.0.0.1", "Received a heartbeat query from 127.0.0.1   "},
      {"", std::string(44, ' ')},
      {exact, exact},
      {longer, longer},                                       // never cut
      {"caf\xc3\xa9", "caf\xc3\xa9" + std::string(40, ' ')},  // padded by characters
      {"\xff\xfe", "\xff\xfe" + std::string(42, ' ')},        // invalid bytes count one each
      {"line\n", "line" + std::string(40, ' ')},              // one trailing LF removed
      {"two\n\n", "two\n" + std::string(40, ' ')},
      {"raw \"q\" \x1b", "raw \"q\" \x1b" + std::string(35, ' ')},  // no quoting
  };
  for (const auto& c : cases) {
    // The closing space and LF follow even a message that overruns the column: 50 characters give
    // 50, then " \n".
    EXPECT_EQ(terminalLine(kLevelInfo, 12, c.message), prefix + c.shown + " \n");
  }
}

TEST(TerminalFormTest, TerminalTest) {
  PseudoTerminal tty;
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  int socketEnds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketEnds), 0);
  // The null device is a character device, as a terminal is, so this case fails a check that looks
  // at the file type alone.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int file = memfd_create("log", MFD_CLOEXEC);
  const int terminalCopy = dup(tty.terminal);  // as standard error would be
  const struct {
    const char* what;
    int fd;
    bool terminal;
  } cases[] = {
      {"the terminal side of a pseudo-terminal", tty.terminal, true},
      {"a copy of it", terminalCopy, true},
      {"its controlling side", tty.controller, true},
      {"a pipe", pipeEnds[1], false},
      {"a stream socket", socketEnds[1], false},
      {"/dev/null", devNull, false},
      {"a regular file", file, false},
      {"no descriptor", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTerminal(c.fd), c.terminal) << c.what;
  // The pair's own two descriptors are left out because the destructor of tty closes them; the
  // duplicate is a descriptor of its own and has to be closed here.
  for (const int fd :
       {pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1], devNull, file, terminalCopy})
    close(fd);
}

TEST(TerminalFormTest, SecondsCountFromProcessStart) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t elapsed = secondsSinceStart(now);
  // The start instant is this test process's start, not the clock's origin.
  EXPECT_GE(elapsed, 0);
  // On a machine up for more than an hour, a count taken from the clock's origin would break this
  // bound.
  EXPECT_LT(elapsed, 3600);
  timespec later = now;
  // Only whole seconds move, so the fraction is unchanged and the count must grow by exactly
  // 10000.
  later.tv_sec += 10000;
  EXPECT_EQ(secondsSinceStart(later), elapsed + 10000);
}

// Carries whole seconds out of the sum: 900,000,000 + 200,000,000 ns becomes one more second and
// 100,000,000 ns. The added time must not be negative, or the remainder could leave tv_nsec below
// zero.
timespec plusNanoseconds(timespec t, std::int64_t nanoseconds) {
  const std::int64_t total = t.tv_nsec + nanoseconds;
  t.tv_sec += static_cast<std::time_t>(total / 1'000'000'000);
  t.tv_nsec = static_cast<long>(total % 1'000'000'000);
  return t;
}

TEST(TerminalFormTest, SecondsTurnOverAtWholeSecondsFromStartHoweverLongAgo) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The last nanosecond of the current second since start, found by halving.
  const std::int64_t count = secondsSinceStart(now);
  std::int64_t low = 0, high = 1'000'000'000;  // count at now + low, count + 1 at now + high
  // Each step keeps the turnover between low and high, so after about 30 halvings they are
  // neighbours: low is the last nanosecond of this second, high the first of the next.
  while (high - low > 1) {
    const std::int64_t middle = (low + high) / 2;
    if (secondsSinceStart(plusNanoseconds(now, middle)) == count) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // A service up for about four months still turns over at that very nanosecond.
  constexpr std::int64_t kLater = 10'000'000 * std::int64_t{1'000'000'000};
  // At 10,000,000 seconds neighbouring doubles lie nearly 2 ns apart, so arithmetic in double
  // could not reliably tell low from high; these two checks need exact integers.
  EXPECT_EQ(secondsSinceStart(plusNanoseconds(now, kLater + low)), count + 10'000'000);
  EXPECT_EQ(secondsSinceStart(plusNanoseconds(now, kLater + high)), count + 10'000'001);
}

}  // namespace
}  // namespace heartbeat
