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

std::span<char> KeptBytes::room(std::size_t limit, std::size_t most) {
  if (size_ == capacity_ && size_ < limit) {
    reallocate(std::min(limit, std::max(size_ * 2, size_ + kGrowStep)), 0);
  }
  const std::size_t end = std::min({capacity_, limit, size_ + most});
  return {data_.get() + size_, end > size_ ? end - size_ : 0};
}

void KeptBytes::dropFront(std::size_t count) {
  if (count == 0) return;
  // The room a consumed large head left behind is given back once less than a quarter is used.
  if (capacity_ > 4 * kGrowStep && size_ - count < capacity_ / 4) {
    reallocate(std::max(size_ - count, kGrowStep), count);
  } else {
    std::memmove(data_.get(), data_.get() + count, size_ - count);
  }
  size_ -= count;
}

void KeptBytes::reallocate(std::size_t capacity, std::size_t from) {
  auto moved = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(moved.get(), data_.get() + from, size_ - from);
  data_ = std::move(moved);
  capacity_ = capacity;
}

}  // namespace heartbeat::http
