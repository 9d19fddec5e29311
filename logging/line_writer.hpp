// Whole lines to one descriptor from many threads: one write at a time, under the log lock, and
// the thread that holds the lock writes the lines that queued up behind it before letting go.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "logging/spin_lock.hpp"

namespace heartbeat {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` whole with one write request (more only if the system takes part of it), and
  // returns once it is written or its failure reported. Lines never interleave.
  void write(std::string_view line);

  // Runs `fn` under the log lock.
  template <class Fn>
  void underLock(Fn&& fn) {
    std::lock_guard guard(lock_);
    fn();
  }

 private:
  // A line waiting to be written, on the stack of the thread that waits for it.
  struct Pending {
    std::string_view bytes;
    Pending* next = nullptr;
    std::atomic<bool> written{false};
  };

  // With the lock held: writes every queued line, oldest first, until none is left.
  void writeQueued();
  void writeOne(std::string_view bytes);

  const int fd_;
  SpinLock lock_;
  std::atomic<Pending*> queued_{nullptr};
};

}  // namespace heartbeat
