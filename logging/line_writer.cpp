// Whole lines to one descriptor from many threads: one write at a time, under the log lock, and
// the thread that holds the lock writes the lines that queued up behind it before letting go.
#include "logging/line_writer.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_text.hpp"
#include "logging/format.hpp"

namespace heartbeat {
namespace {

// Writes all of `bytes`, continuing partial writes and retrying interrupted ones; returns 0 or
// the error number of the write that failed.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

void LineWriter::write(std::string_view line) {
  Pending mine;
  mine.bytes = line;
  Pending* head = queued_.load(std::memory_order_relaxed);
  do {
    mine.next = head;
  } while (!queued_.compare_exchange_weak(head, &mine, std::memory_order_release,
                                          std::memory_order_relaxed));
  // Either this thread takes the lock and writes the queue, its own line among it, or the holder
  // writes its line; the holder only lets go once the queue is empty, and a waiter whose line is
  // still queued then takes the lock itself.
  for (int tries = 0; !mine.written.load(std::memory_order_acquire); ++tries) {
    if (lock_.try_lock()) {
      writeQueued();
      lock_.unlock();
      continue;
    }
    if (tries % 64 == 63) {
      sched_yield();
    } else {
      cpuRelax();
    }
  }
}

void LineWriter::writeQueued() {
  for (;;) {
    Pending* newestFirst = queued_.exchange(nullptr, std::memory_order_acquire);
    if (newestFirst == nullptr) return;
    Pending* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
      Pending* next = newestFirst->next;
      newestFirst->next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    while (oldestFirst != nullptr) {
      // Once marked written, the waiting thread may return and its entry is gone.
      Pending* next = oldestFirst->next;
      writeOne(oldestFirst->bytes);
      oldestFirst->written.store(true, std::memory_order_release);
      oldestFirst = next;
    }
  }
}

void LineWriter::writeOne(std::string_view bytes) {
  const int failure = writeAll(fd_, bytes);
  if (failure == 0) return;
  // The line is dropped; the report is not retried, since a failure here has nowhere left to go.
  const std::string report =
      formatMessage("Failed to write to log, write /dev/stderr: %s\n", {errnoText(failure)});
  writeAll(fd_, report);
}

}  // namespace heartbeat
