// Numbers in decimal, zero-filled to a minimum width: into a buffer, or appended to a text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace heartbeat {

// The two digits of every number below 100, "00" to "99", one after the other.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `value` in decimal at `out`, with zeros in front up to `minDigits` digits (at most 20);
// returns the end of what it wrote. The digits go in from the last, two at a time: numbers are
// written for every line and every reply (addresses, ports, time stamps, lengths).
constexpr char* putDecimal(char* out, std::uint64_t value, int minDigits = 1) {
  int digits = 1;
  for (std::uint64_t rest = value; rest >= 10; rest /= 10) ++digits;
  char* const end = out + std::max(digits, minDigits);
  char* p = end;
  const auto putPair = [&p](std::uint64_t pair) {
    p -= 2;
    p[0] = kDigitPairs[pair * 2];
    p[1] = kDigitPairs[pair * 2 + 1];
  };
  for (; value >= 100; value /= 100) putPair(value % 100);
  if (value >= 10) {
    putPair(value);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  while (p != out) *--p = '0';
  return end;
}

// Appends `value` in decimal, with zeros in front up to `minDigits` digits (at most 20).
inline void appendDecimal(std::string& out, std::uint64_t value, int minDigits = 1) {
  char digits[20];
  out.append(digits, putDecimal(digits, value, minDigits));
}

}  // namespace heartbeat
