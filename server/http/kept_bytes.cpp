// Growing, filling and trimming the bytes kept between reads, in blocks of the allocator or
// mappings of their own.
#include "server/http/kept_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace heartbeat::http {
namespace {

// The thread's given-back block of KeptBytes::kFirstMapped bytes, if any; kept while the thread
// lives.
thread_local char* spare = nullptr;

std::size_t inWholePages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// A block of at least `capacity` bytes, which it raises to what the block holds: from the
// allocator below KeptBytes::kMappedFrom, else a mapping of whole pages (the spare, when it fits).
// Null when the system has no memory for it.
char* obtain(std::size_t& capacity) {
  if (capacity < KeptBytes::kMappedFrom) return static_cast<char*>(std::malloc(capacity));
  if (capacity <= KeptBytes::kFirstMapped) {
    capacity = KeptBytes::kFirstMapped;
    if (spare != nullptr) return std::exchange(spare, nullptr);
  }
  capacity = inWholePages(capacity);
  void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

// Gives back a block `obtain` returned with this capacity.
void giveBack(char* block, std::size_t capacity) {
  if (capacity < KeptBytes::kMappedFrom) {
    std::free(block);
  } else if (capacity == KeptBytes::kFirstMapped && spare == nullptr) {
    spare = block;
  } else {
    munmap(block, capacity);
  }
}

// Copies `count` bytes into a block of `capacity` bytes, the bound checked as the copy runs: a
// fault in the sizes ends the process rather than writing past the block.
void copyInto(char* block, std::size_t capacity, const char* from, std::size_t count) {
  __builtin___memcpy_chk(block, from, count, capacity);
}

}  // namespace

std::unique_ptr<KeptBytes> KeptBytes::make(std::string_view bytes) {
  std::size_t capacity = bytes.size();
  char* block = obtain(capacity);
  if (block == nullptr) return nullptr;
  KeptBytes* kept = new (std::nothrow) KeptBytes(block, bytes.size(), capacity);
  if (kept == nullptr) {
    giveBack(block, capacity);
    return nullptr;
  }
  copyInto(block, capacity, bytes.data(), bytes.size());
  return std::unique_ptr<KeptBytes>(kept);
}

KeptBytes::~KeptBytes() { giveBack(data_, capacity_); }

std::span<char> KeptBytes::room(std::size_t limit, std::size_t most) {
  if (size_ == capacity_ && size_ < limit &&
      !reallocate(std::min(limit, std::max(size_ * 2, size_ + kGrowStep)), 0)) {
    return {};
  }
  const std::size_t end = std::min({capacity_, limit, size_ + most});
  return {data_ + size_, end > size_ ? end - size_ : 0};
}

void KeptBytes::dropFront(std::size_t count) {
  if (count == 0) return;
  // The room a consumed large head left behind is given back once less than a quarter is used;
  // should no smaller block be had, the large one stays.
  if (capacity_ <= 4 * kGrowStep || size_ - count >= capacity_ / 4 ||
      !reallocate(std::max(size_ - count, kGrowStep), count)) {
    std::memmove(data_, data_ + count, size_ - count);
  }
  size_ -= count;
}

bool KeptBytes::reallocate(std::size_t capacity, std::size_t from) {
  if (from == 0 && capacity_ >= kMappedFrom && capacity > capacity_) {
    // A mapping that grows keeps its pages: the kernel moves them, where copying would fault in
    // twice the pages and copy every byte kept so far, at each doubling of a large head.
    capacity = inWholePages(capacity);
    void* grown = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }
  char* moved = obtain(capacity);
  if (moved == nullptr) return false;
  copyInto(moved, capacity, data_ + from, size_ - from);
  giveBack(data_, capacity_);
  data_ = moved;
  capacity_ = capacity;
  return true;
}

}  // namespace heartbeat::http
