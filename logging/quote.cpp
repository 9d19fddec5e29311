// Quoting by the escape table, row by row, with runs of plain ASCII copied whole.
#include "logging/quote.hpp"

#include <algorithm>
#include <array>

#include "base/byte_words.hpp"
#include "logging/printable_table.hpp"
#include "logging/utf8.hpp"

namespace heartbeat {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends backslash, `marker` and the low `digits` hexadecimal digits of `value`.
void appendHexEscape(std::string& out, char marker, char32_t value, int digits) {
  out += '\\';
  out += marker;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// The letter of the C escape for `byte`, or 0 when it has none.
char cEscapeLetter(unsigned char byte) {
  switch (byte) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// The bytes that are plain in quotes, one look-up a byte to keep the copied runs cheap.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = isPlainInQuotes(static_cast<char>(byte));
  return table;
}();

constexpr bool isPlainAscii(unsigned char byte) { return kPlainAscii[byte]; }

// Whether all eight bytes of `word` are plain ASCII: a message is mostly such runs, passed over a
// word at a time. The four tests of bytesBelow, bytesAbove and bytesEqual share their mask here,
// without their look at each byte's own high bit: a byte above 0x7E sets it in the sum by itself.
constexpr bool isPlainAsciiWord(std::uint64_t word) {
  const std::uint64_t below20 = word - kEveryByte * 0x20;
  const std::uint64_t quotes = (word ^ (kEveryByte * '"')) - kEveryByte;
  const std::uint64_t backslashes = (word ^ (kEveryByte * '\\')) - kEveryByte;
  const std::uint64_t above7E = word + kEveryByte;
  return ((below20 | quotes | backslashes | above7E) & kHighBits) == 0;
}

void appendEscapedAscii(std::string& out, unsigned char byte) {
  if (byte == '"' || byte == '\\') {
    out += '\\';
    out += static_cast<char>(byte);
  } else if (const char letter = cEscapeLetter(byte); letter != 0) {
    out += '\\';
    out += letter;
  } else if (byte < 0x20) {
    appendHexEscape(out, 'x', byte, 2);
  } else {
    appendHexEscape(out, 'u', byte, 4);  // U+007F
  }
}

// Appends the non-ASCII character at the start of `rest`; returns the bytes it took.
std::size_t appendNonAscii(std::string& out, std::string_view rest) {
  const DecodedChar decoded = decodeUtf8(rest);
  if (!decoded.valid) {
    appendHexEscape(out, 'x', static_cast<unsigned char>(rest[0]), 2);
  } else if (isPrintable(decoded.codePoint)) {
    out.append(rest.data(), decoded.length);
  } else if (decoded.codePoint <= 0xFFFF) {
    appendHexEscape(out, 'u', decoded.codePoint, 4);
  } else {
    appendHexEscape(out, 'U', decoded.codePoint, 8);
  }
  return decoded.length;
}

}  // namespace

bool isPrintable(char32_t c) {
  const auto ranges = printableRanges();
  // The first range that starts after `c`; the one before it is the only one that can hold `c`.
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), c,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && c <= (after - 1)->last;
}

void appendQuoted(std::string& out, std::string_view text, std::size_t plainHead) {
  out += '"';
  std::size_t runStart = 0;
  std::size_t i = plainHead;
  while (true) {
    i = skipOrdinaryWords(text, i, isPlainAsciiWord);
    while (i < text.size() && isPlainAscii(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + runStart, i - runStart);
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendEscapedAscii(out, byte);
      ++i;
    } else {
      i += appendNonAscii(out, text.substr(i));
    }
    runStart = i;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace heartbeat
