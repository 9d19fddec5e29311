// LevelLogger: the process's levelled logger, writing one whole line per call to its output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "logging/format.hpp"
#include "logging/log_level.hpp"
#include "logging/plain_form.hpp"
#include "logging/spin_lock.hpp"

namespace heartbeat {

// A log line's format, looked at when the program is built: the format, and how many first bytes
// of its message a plain line takes without a look (the message begins with the text before the
// format's first '%').
struct LogFormat {
  consteval LogFormat(const char* text) : LogFormat(std::string_view(text)) {}
  consteval LogFormat(std::string_view text)
      : format(text), quotedHead(knownQuotedHead(text.substr(0, text.find('%')))) {}

  FormatText format;
  std::size_t quotedHead;
};

// Safe to call from any number of threads at once; lines never interleave.
class LevelLogger {
 public:
  using ExitAction = void (*)(int status);

  // Levels above `threshold` are dropped; a threshold beyond kLevelTrace counts as kLevelTrace.
  explicit LevelLogger(int fd, LogLevel threshold = kLevelInfo, ExitAction exitAction = &std::exit);
  LevelLogger(const LevelLogger&) = delete;
  LevelLogger& operator=(const LevelLogger&) = delete;

  // Writes one line at `level` unless the threshold drops it; never reports a failure.
  template <class... Args>
  void logAt(LogLevel level, LogFormat format, const Args&... args) {
    if (level > threshold_) return;
    writeLine(level, format, {FormatArg(args)...});
  }

  // While one is open, the calling thread's lines wait and then go out one after another, each in
  // a write and a take of the lock of its own: when the last open batch ends, when kBatchLines
  // lines or kBatchBytes bytes wait, and with a fatal line. A connection opens one around the
  // requests of one read: their lines are written before any of their replies is sent, and the
  // lock changes hands less often than when each write waited for the next request's parsing.
  // A logger must outlive the batches its lines wait in.
  class LineBatch {
   public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
  };
  static constexpr std::size_t kBatchLines = 16;
  static constexpr std::size_t kBatchBytes = 16'384;

  // Writes the line at level fatal whatever the threshold, then calls the exit action with 1.
  template <class... Args>
  [[noreturn]] void logFatal(LogFormat format, const Args&... args) {
    writeLine(kLevelFatal, format, {FormatArg(args)...});
    exitAction_(1);
    std::_Exit(1);  // only reached when an injected exit action returns
  }

 private:
  enum class LineForm : unsigned char { unchosen, plain, terminal };

  void writeLine(LogLevel level, LogFormat format, std::initializer_list<FormatArg> args);
  // Writes the calling thread's waiting lines, each under the lock (the first under `guard`'s
  // take when it holds the lock already); leaves the lock free. Allocates nothing, as a batch's
  // end calls it.
  void writeWaiting(std::unique_lock<SpinLock>& guard) noexcept;
  void writeWaiting() noexcept;
  // Writes `bytes` whole, on a line of its own; returns 0 or the error number of the failed write.
  int writeOnOwnLine(std::string_view bytes) noexcept;
  void reportWriteFailure(int errorNumber) noexcept;

  const int fd_;
  const LogLevel threshold_;
  const ExitAction exitAction_;
  // Chosen under lock_ by the first line and fixed from then on; read without the lock once
  // chosen, so that later lines are built before the lock is taken.
  std::atomic<LineForm> form_{LineForm::unchosen};
  // The lock and what only its holder touches have a cache line of their own: taking and
  // releasing the lock then takes from no other thread the fields that every line reads.
  alignas(64) SpinLock lock_;
  // Under lock_: the last byte written ended no line, because a write failed in the middle of one.
  bool midLine_ = false;
};

}  // namespace heartbeat
