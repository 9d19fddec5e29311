// Quoting a text in double quotes with backslash escapes, for %q and for quoted log values.
#pragma once

#include <string>
#include <string_view>

namespace heartbeat {

// Appends `text` quoted: printable characters as they are, the rest escaped (\xNN for each
// invalid UTF-8 byte, \" \\ \a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN).
void appendQuoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Whether `c` is a letter, mark, number, punctuation or symbol of Unicode 13.0, or U+0020.
bool isPrintable(char32_t c);

}  // namespace heartbeat
