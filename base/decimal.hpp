// Numbers in decimal, zero-filled to a minimum width: into a buffer, or appended to a text.
#pragma once

#include <cstdint>
#include <string>

namespace heartbeat {

// Writes `value` in decimal at `out`, with zeros in front up to `minDigits` digits (at most 20);
// returns the end of what it wrote.
inline char* putDecimal(char* out, std::uint64_t value, int minDigits = 1) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < minDigits) digits[count++] = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Appends `value` in decimal, with zeros in front up to `minDigits` digits (at most 20).
inline void appendDecimal(std::string& out, std::uint64_t value, int minDigits = 1) {
  char digits[20];
  out.append(digits, putDecimal(digits, value, minDigits));
}

}  // namespace heartbeat
