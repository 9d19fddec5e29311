// Short texts gathered in a fixed buffer and appended to a string at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/decimal.hpp"

namespace heartbeat {

// Each append to a string checks its room and calls memcpy, which for pieces this short costs more
// than the copying: they are put here and appended in one. `N` bounds the whole. The bytes are
// left as they are until written (`Pieces<N>{}` clears them, as a constant needs).
template <std::size_t N>
struct Pieces {
  std::array<char, N> bytes;
  std::size_t size = 0;

  constexpr void put(std::string_view text) {
    std::ranges::copy(text, bytes.data() + size);
    size += text.size();
  }
  void putDecimal(std::uint64_t value) {
    size =
        static_cast<std::size_t>(heartbeat::putDecimal(bytes.data() + size, value) - bytes.data());
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

}  // namespace heartbeat
