// Appending numbers in decimal, zero-filled to a minimum width.
#pragma once

#include <cstdint>
#include <string>

namespace heartbeat {

// Appends `value` in decimal, with zeros in front up to `minDigits` digits.
inline void appendDecimal(std::string& out, std::uint64_t value, int minDigits = 1) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < minDigits; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace heartbeat
