// Test helper: copies bytes to end just before an inaccessible page, so any over-read faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace heartbeat::http {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t capacity) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (capacity + page - 1) / page * page + page;
    void* map =
        mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(map);
    if (mprotect(base_ + usable_, page, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { munmap(base_, usable_ + static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }

  // A copy of `bytes` whose last byte is the last readable one.
  std::string_view place(std::string_view bytes) {
    if (bytes.size() > usable_) throw std::length_error("bytes over the guarded capacity");
    char* start = base_ + usable_ - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    return {start, bytes.size()};
  }

 private:
  char* base_ = nullptr;
  std::size_t usable_ = 0;
};

}  // namespace heartbeat::http
