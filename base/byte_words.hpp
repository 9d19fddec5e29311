// Tests on eight bytes at once, for scans that pass over long runs of ordinary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace heartbeat {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Nonzero when some byte of `word` is below `limit` (at most 0x80). A borrow can mark bytes
// after the first such byte too, so the result says whether, not where.
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned char limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

// Nonzero when some byte of `word` is above `limit` (at most 0x7F); whether, not where.
constexpr std::uint64_t bytesAbove(std::uint64_t word, unsigned char limit) {
  return ((word + kEveryByte * (0x7F - limit)) | word) & kHighBits;
}

// Nonzero when some byte of `word` equals `byte`; whether, not where.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char byte) {
  return bytesBelow(word ^ (kEveryByte * byte), 1);
}

// The offset, from `from`, of the first eight bytes of `text` that `ordinary` does not pass
// (given them as a word in memory order), or of its last few bytes: the caller looks at every
// byte from there on.
template <class Ordinary>
std::size_t skipOrdinaryWords(std::string_view text, std::size_t from, Ordinary ordinary) {
  while (text.size() - from >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, sizeof word);
    if (!ordinary(word)) break;
    from += sizeof word;
  }
  return from;
}

}  // namespace heartbeat
