// Byte classes as 256-entry tables built at compile time from the characters they hold.
#pragma once

#include <array>
#include <string_view>

namespace heartbeat::http {

using ByteSet = std::array<bool, 256>;

// The set of the bytes in `members`, plus the letters and digits when `alphanumeric` is set.
constexpr ByteSet makeByteSet(std::string_view members, bool alphanumeric) {
  ByteSet set{};
  for (char c : members) set[static_cast<unsigned char>(c)] = true;
  if (alphanumeric) {
    for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
    for (int c = '0'; c <= '9'; ++c) set[c] = true;
  }
  return set;
}

constexpr bool inSet(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

}  // namespace heartbeat::http
