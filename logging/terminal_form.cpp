// Building terminal log lines; the start instant is captured here while the process initialises.
#include "logging/terminal_form.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "base/decimal.hpp"
#include "logging/utf8.hpp"

namespace heartbeat {
namespace {

// Counted in code points; a longer message is neither cut nor padded.
constexpr std::size_t kMessageColumn = 44;
constexpr int kMinSecondsDigits = 4;

timespec monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Captured by static initialisation, before the entry runs.
const timespec kStartInstant = monotonicNow();

}  // namespace

bool isTerminal(int fd) {
  termios attributes{};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

std::int64_t secondsSinceStart(const timespec& now) {
  // Both fields are combined before dividing, so a smaller nanosecond part borrows from the
  // seconds: from 10.9 s to 12.1 s is 2,000,000,000 - 800,000,000 ns, which gives 1, not 2.
  const std::int64_t nanoseconds =
      (static_cast<std::int64_t>(now.tv_sec) - kStartInstant.tv_sec) * 1'000'000'000 +
      (now.tv_nsec - kStartInstant.tv_nsec);
  return nanoseconds / 1'000'000'000;
}

void appendTerminalLine(std::string& out, LogLevel level, std::int64_t elapsedSeconds,
                        std::string_view message) {
  const LevelLook& look = levelLook(level);
  out += "\x1b[";
  out += look.colour;
  out += 'm';
  out += look.label;
  out += "\x1b[0m[";
  // A negative count is raised to 0 first, since the unsigned cast would turn it into a huge
  // number.
  appendDecimal(out, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsedSeconds, 0)),
                kMinSecondsDigits);
  out += "] ";
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  // Counting bytes would pad too little after multi-byte characters: "é" is two bytes but one
  // column here.
  const std::size_t width = countCodePoints(message);
  // The test also keeps the unsigned subtraction from wrapping.
  if (width < kMessageColumn) out.append(kMessageColumn - width, ' ');
  out += " \n";
}

}  // namespace heartbeat
