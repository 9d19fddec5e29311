// Quoting a text in double quotes with backslash escapes, for %q and for quoted log values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace heartbeat {

// Whether `c` stands for itself inside the quotes with no further look: printable ASCII but the
// quote and the backslash.
constexpr bool isPlainInQuotes(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Appends `text` quoted: printable characters as they are, the rest escaped (\xNN for each
// invalid UTF-8 byte, \" \\ \a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN). Its first
// `plainHead` bytes, known to be plain in quotes, are copied without a look.
void appendQuoted(std::string& out, std::string_view text, std::size_t plainHead = 0);
std::string quote(std::string_view text);

// Whether `c` is a letter, mark, number, punctuation or symbol of Unicode 13.0, or U+0020.
bool isPrintable(char32_t c);

}  // namespace heartbeat
