// Writing a log line: the message and the line built by the calling thread, the form chosen once
// under the log lock, the line written whole by the line writer.
#include "logging/level_logger.hpp"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/clock_text.hpp"
#include "logging/plain_form.hpp"
#include "logging/terminal_form.hpp"

namespace heartbeat {

LevelLogger::LevelLogger(int fd, LogLevel threshold, ExitAction exitAction)
    : fd_(fd), threshold_(std::min(threshold, kLevelTrace)), exitAction_(exitAction), writer_(fd) {}

void LevelLogger::writeLine(LogLevel level, std::string_view format,
                            std::initializer_list<FormatArg> args) {
  thread_local std::string message;
  message.clear();
  appendFormatted(message, format, args);

  timespec wall{};
  timespec monotonic{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);

  thread_local std::string line;
  line.clear();
  if (lineForm() == LineForm::terminal) {
    appendTerminalLine(line, level, secondsSinceStart(monotonic), message);
  } else {
    appendPlainLine(line, level, secondTexts(wall.tv_sec).rfc3339Local(), message);
  }
  writer_.write(line);
}

LevelLogger::LineForm LevelLogger::lineForm() {
  const LineForm form = form_.load(std::memory_order_acquire);
  if (form != LineForm::unchosen) return form;
  writer_.underLock([this] {
    if (form_.load(std::memory_order_relaxed) == LineForm::unchosen) {
      form_.store(isTerminal(fd_) ? LineForm::terminal : LineForm::plain,
                  std::memory_order_release);
    }
  });
  return form_.load(std::memory_order_acquire);
}

}  // namespace heartbeat
