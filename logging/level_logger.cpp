// Writing log lines: message and line before the lock, the writes (and the form's choice) under it.
#include "logging/level_logger.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "base/clock_text.hpp"
#include "base/errno_description.hpp"
#include "base/pieces.hpp"
#include "base/write_all.hpp"
#include "logging/plain_form.hpp"
#include "logging/terminal_form.hpp"

namespace heartbeat {
namespace {

// The calling thread's lines built and not yet written, all of one logger; there are any only
// while a batch is open. Its buffer keeps its capacity from line to line.
struct WaitingLines {
  std::string bytes;
  std::array<std::size_t, LevelLogger::kBatchLines> ends{};  // where each line ends in bytes
  std::size_t count = 0;
  LevelLogger* logger = nullptr;
  int openBatches = 0;
};

thread_local WaitingLines waiting;

}  // namespace

LevelLogger::LineBatch::LineBatch() { ++waiting.openBatches; }

LevelLogger::LineBatch::~LineBatch() {
  if (--waiting.openBatches == 0 && waiting.count != 0) waiting.logger->writeWaiting();
}

LevelLogger::LevelLogger(int fd, LogLevel threshold, ExitAction exitAction)
    : fd_(fd), threshold_(std::min(threshold, kLevelTrace)), exitAction_(exitAction) {}

void LevelLogger::writeLine(LogLevel level, LogFormat format,
                            std::initializer_list<FormatArg> args) {
  thread_local std::string message;
  message.clear();
  appendFormatted(message, format.format, args);

  // Lines of another logger go out first, before this one's lock may be taken.
  if (waiting.count != 0 && waiting.logger != this) waiting.logger->writeWaiting();

  // The lock holds only the writes: under contention a line built inside it cost its holder the
  // line buffer's and the logger's cache lines from the previous holder's processor. Until the
  // form is chosen, a line chooses it and is built under the lock.
  std::unique_lock guard(lock_, std::defer_lock);
  LineForm form = form_.load(std::memory_order_acquire);
  if (form == LineForm::unchosen) {
    guard.lock();
    form = form_.load(std::memory_order_relaxed);
    if (form == LineForm::unchosen) {
      form = isTerminal(fd_) ? LineForm::terminal : LineForm::plain;
      form_.store(form, std::memory_order_release);
    }
  }
  // Each form reads only the clock it shows. A line whose buffer could not grow leaves none of
  // its bytes behind, where the next line would be written behind them as part of it.
  const std::size_t lineStart = waiting.bytes.size();
  timespec now{};
  try {
    if (form == LineForm::terminal) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      appendTerminalLine(waiting.bytes, level, secondsSinceStart(now), message);
    } else {
      clock_gettime(CLOCK_REALTIME, &now);
      appendPlainLine(waiting.bytes, level, secondTexts(now.tv_sec).rfc3339Local(), message,
                      format.quotedHead);
    }
  } catch (const std::bad_alloc&) {
    waiting.bytes.resize(lineStart);
    throw;
  }
  waiting.ends[waiting.count++] = waiting.bytes.size();
  waiting.logger = this;
  if (waiting.openBatches == 0 || waiting.count == kBatchLines ||
      waiting.bytes.size() >= kBatchBytes || level == kLevelFatal) {
    writeWaiting(guard);
  }
}

void LevelLogger::writeWaiting() noexcept {
  std::unique_lock guard(lock_, std::defer_lock);
  writeWaiting(guard);
}

void LevelLogger::writeWaiting(std::unique_lock<SpinLock>& guard) noexcept {
  // Each line takes the lock afresh, so no other thread waits longer than one line for it.
  const std::string_view bytes = waiting.bytes;
  std::size_t start = 0;
  for (std::size_t i = 0; i < waiting.count; ++i) {
    const std::string_view line = bytes.substr(start, waiting.ends[i] - start);
    if (!guard.owns_lock()) guard.lock();
    if (const int failure = writeOnOwnLine(line); failure != 0) reportWriteFailure(failure);
    guard.unlock();
    start = waiting.ends[i];
  }
  waiting.bytes.clear();
  waiting.count = 0;
}

int LevelLogger::writeOnOwnLine(std::string_view bytes) noexcept {
  // A line left partial by a failed write is ended first, so that the torn part stands alone.
  if (midLine_) {
    std::string_view end = "\n";
    if (const int failure = writeAll(fd_, end); failure != 0) return failure;
    midLine_ = false;
  }
  std::string_view rest = bytes;
  const int failure = writeAll(fd_, rest);
  // Only a failed write can leave the last byte out short of a line's end. After a whole line the
  // flag is false already and is not stored again: it shares the lock's cache line, which the
  // waiting threads read, and each store would take it from them once more.
  if (failure != 0) {
    const std::string_view written = bytes.substr(0, bytes.size() - rest.size());
    if (!written.empty()) midLine_ = !written.ends_with('\n');
  }
  return failure;
}

void LevelLogger::reportWriteFailure(int errorNumber) noexcept {
  // Made without allocating: the waiting lines are written where nothing may throw (at the end of
  // a batch), and a failing log is no reason to end the process when memory is short as well.
  constexpr std::string_view kPrefix = "Failed to write to log, write /dev/stderr: ";
  Pieces<kPrefix.size() + kErrnoTextMax + 1> report;
  report.put(kPrefix);
  report.put(fixedErrnoText(errorNumber).view());
  report.put("\n");
  writeOnOwnLine(report.view());  // not retried: a failure here has nowhere left to go
}

}  // namespace heartbeat
