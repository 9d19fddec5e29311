// Decoding one UTF-8 sequence, with every byte of an invalid sequence standing on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace heartbeat {

struct DecodedChar {
  char32_t codePoint;  // meaningful only when valid
  std::size_t length;  // bytes taken: the sequence's length, or 1 for an invalid byte
  bool valid;
};

// Decodes the sequence at the start of `text`, whose first byte is not ASCII: callers take ASCII
// bytes as they stand. Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are invalid: then only the first byte is taken.
DecodedChar decodeUtf8(std::string_view text);

// The number of characters in `text`, each invalid byte counting as one.
std::size_t countCodePoints(std::string_view text);

}  // namespace heartbeat
