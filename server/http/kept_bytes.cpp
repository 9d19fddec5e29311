// Growing, filling and trimming the bytes kept between reads.
#include "server/http/kept_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace heartbeat::http {

KeptBytes::KeptBytes(std::string_view bytes)
    : data_(std::make_unique_for_overwrite<char[]>(bytes.size())),
      size_(bytes.size()),
      capacity_(bytes.size()) {
  std::memcpy(data_.get(), bytes.data(), bytes.size());
}

std::span<char> KeptBytes::room(std::size_t limit) {
  if (size_ == capacity_ && size_ < limit) {
    const std::size_t grown = std::min(limit, std::max(size_ * 2, size_ + kGrowStep));
    auto larger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = grown;
  }
  const std::size_t end = std::min(capacity_, limit);
  return {data_.get() + size_, end > size_ ? end - size_ : 0};
}

void KeptBytes::dropFront(std::size_t count) {
  std::memmove(data_.get(), data_.get() + count, size_ - count);
  size_ -= count;
}

}  // namespace heartbeat::http
