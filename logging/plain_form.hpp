// The plain line form: time, level and msg as key=value pairs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logging/log_level.hpp"
#include "logging/quote.hpp"

namespace heartbeat {

// Whether `c` may stand in a bare value: an ASCII letter or digit, or one of - . / @ ^ _ +
constexpr bool isBareByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-./@^_+").find(c) != std::string_view::npos;
}

// Whether `value` is written bare: only bytes that may stand in a bare value.
bool isBareValue(std::string_view value);

// How many first bytes of every message that begins with `head` a plain line may take without a
// look: the leading bytes of `head` that are plain in quotes, when one of them may not stand in a
// bare value (so that the message is quoted); otherwise none.
consteval std::size_t knownQuotedHead(std::string_view head) {
  std::size_t plain = 0;
  bool bare = true;
  for (; plain < head.size() && isPlainInQuotes(head[plain]); ++plain) {
    bare = bare && isBareByte(head[plain]);
  }
  return bare ? 0 : plain;
}

// Appends `time="<timeText>" level=<name> msg=<message>` and a line feed; the msg pair is left
// out for an empty message, and the message is quoted unless it is a bare value.
// `level` is at most kLevelTrace. The first `quotedHead` bytes of the message are known to need
// no look, as knownQuotedHead tells of the text the message begins with.
void appendPlainLine(std::string& out, LogLevel level, std::string_view timeText,
                     std::string_view message, std::size_t quotedHead = 0);

}  // namespace heartbeat
