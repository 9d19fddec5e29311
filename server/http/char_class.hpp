// Byte classes of the HTTP grammar as one 256-entry table of flags, and the tests that read it.
#pragma once

#include <array>
#include <string_view>

namespace heartbeat::http {

enum CharClass : unsigned char {
  kTokenByte = 1 << 0,      // ALPHA DIGIT ! # $ % & ' * + - . ^ _ ` | ~
  kHostByte = 1 << 1,       // ALPHA DIGIT ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
  kHexDigit = 1 << 2,       // 0-9 A-F a-f
  kSchemeByte = 1 << 3,     // ALPHA DIGIT + - .
  kControlByte = 1 << 4,    // 0x00-0x1F and 0x7F
  kLetter = 1 << 5,         // A-Z a-z
  kPathByte = 1 << 6,       // ALPHA DIGIT - . _ ~ ! $ & ' ( ) * + , ; = : @ / (kept in a URL path)
  kEscapeOrQuery = 1 << 7,  // % ? (where an escape or a target's query begins)
};

inline constexpr std::array<unsigned char, 256> kCharClasses = [] {
  std::array<unsigned char, 256> table{};
  auto add = [&table](std::string_view bytes, unsigned char flags) {
    for (char c : bytes) table[static_cast<unsigned char>(c)] |= flags;
  };
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  add(kLetters, kLetter | kTokenByte | kHostByte | kSchemeByte);
  add("0123456789", kHexDigit | kTokenByte | kHostByte | kSchemeByte);
  add("!#$%&'*+-.^_`|~", kTokenByte);
  add("!$%&'()*+,-.:;=[]_~", kHostByte);
  add("+-.", kSchemeByte);
  add("ABCDEFabcdef", kHexDigit);
  add(kLetters, kPathByte);
  add("0123456789-._~!$&'()*+,;=:@/", kPathByte);
  for (int c = 0; c < 0x20; ++c) table[c] |= kControlByte;
  table[0x7F] |= kControlByte;
  add("%?", kEscapeOrQuery);
  return table;
}();

inline constexpr bool hasClass(char c, CharClass cls) {
  return (kCharClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// The value of a byte of class kHexDigit.
inline constexpr unsigned hexValue(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The classes of all the bytes of `text` together.
inline constexpr unsigned char classesOf(std::string_view text) {
  unsigned char classes = 0;
  for (char c : text) classes |= kCharClasses[static_cast<unsigned char>(c)];
  return classes;
}

// Whether every byte of `text` has class `cls` (true for an empty text).
inline constexpr bool allOfClass(std::string_view text, CharClass cls) {
  for (char c : text) {
    if (!hasClass(c, cls)) return false;
  }
  return true;
}

}  // namespace heartbeat::http
