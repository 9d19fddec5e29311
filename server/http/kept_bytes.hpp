// The received bytes a connection keeps between reads while a request head is incomplete.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace heartbeat::http {

// A buffer that grows only when it is full, so that a head arriving a few bytes at a time costs
// time in proportion to those bytes, not to all that is kept; it gives back what a large head
// took once the head is consumed and little is left.
//
// Only a buffer smaller than kMappedFrom (what one read left of a head) comes from the allocator;
// a larger one is a mapping of its own, in whole pages, unmapped when it is given back. Large
// heads thus never pass through the allocator's arenas, which keep for good what is freed in their
// midst: peers holding heads near the limit and leaving would otherwise leave megabytes resident.
// Each thread keeps one given-back buffer of kFirstMapped bytes for the next to need one, so a
// head cut by the end of a read (as pipelined requests are, read after read) is completed without
// a system call.
class KeptBytes {
 public:
  // How much the buffer grows by at least when it is full.
  static constexpr std::size_t kGrowStep = 16'384;
  // The least capacity mapped on its own.
  static constexpr std::size_t kMappedFrom = kGrowStep;
  // The capacity of every mapped buffer up to it: that of a small head's first growth.
  static constexpr std::size_t kFirstMapped = 2 * kGrowStep;

  // A buffer holding `bytes`; null when the system has no memory for it (a process may hold only
  // so many mappings).
  static std::unique_ptr<KeptBytes> make(std::string_view bytes);
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes();

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Where the next read goes, behind the kept bytes: at most `most` bytes, and no further than
  // `limit` bytes in all; the buffer first grows when it is full. Empty once `limit` bytes are
  // kept, or when the system has no memory left to grow it.
  std::span<char> room(std::size_t limit, std::size_t most);
  // The first `count` bytes of the room now hold received bytes.
  void added(std::size_t count) { size_ += count; }
  // Forgets the first `count` bytes, keeping the rest at the front.
  void dropFront(std::size_t count);

 private:
  KeptBytes(char* data, std::size_t size, std::size_t capacity)
      : data_(data), size_(size), capacity_(capacity) {}

  // Moves the bytes from `from` on into a block of at least `capacity` bytes; false, and nothing
  // changed, when there is no memory for it.
  bool reallocate(std::size_t capacity, std::size_t from);

  char* data_;
  std::size_t size_;
  std::size_t capacity_;
};

}  // namespace heartbeat::http
