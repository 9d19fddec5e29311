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
class KeptBytes {
 public:
  // How much the buffer grows by at least when it is full.
  static constexpr std::size_t kGrowStep = 16'384;

  explicit KeptBytes(std::string_view bytes);

  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Where the next read goes, behind the kept bytes: at most `most` bytes, and no further than
  // `limit` bytes in all; the buffer first grows when it is full. Empty once `limit` bytes are
  // kept.
  std::span<char> room(std::size_t limit, std::size_t most);
  // The first `count` bytes of the room now hold received bytes.
  void added(std::size_t count) { size_ += count; }
  // Forgets the first `count` bytes, keeping the rest at the front.
  void dropFront(std::size_t count);

 private:
  void reallocate(std::size_t capacity, std::size_t from);

  std::unique_ptr<char[]> data_;
  std::size_t size_;
  std::size_t capacity_;
};

}  // namespace heartbeat::http
