// UTF-8 decoding by the well-formed byte sequences of RFC 3629.
#include "logging/utf8.hpp"

namespace heartbeat {
namespace {

constexpr bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedChar decodeUtf8(std::string_view text) {
  constexpr DecodedChar kInvalid{0, 1, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t codePoint = 0;
  // The range that the second byte must fall in excludes overlong forms, surrogates and
  // values above U+10FFFF; every later byte is a plain continuation byte.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() < length) return kInvalid;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < secondLow || second > secondHigh) return kInvalid;
  codePoint = (codePoint << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!isContinuation(next)) return kInvalid;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {codePoint, length, true};
}

std::size_t countCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto byte = static_cast<unsigned char>(text[i]);
    i += byte < 0x80 ? 1 : decodeUtf8(text.substr(i)).length;
  }
  return count;
}

}  // namespace heartbeat
