// Building plain log lines.
#include "logging/plain_form.hpp"

#include <array>

#include "logging/quote.hpp"

namespace heartbeat {
namespace {

// The characters of a bare value: A-Z a-z 0-9 - . / @ ^ _ +
constexpr std::array<bool, 256> kBareChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("-./@^_+")) table[c] = true;
  return table;
}();

}  // namespace

bool isBareValue(std::string_view value) {
  for (const char c : value) {
    if (!kBareChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void appendPlainLine(std::string& out, LogLevel level, std::string_view timeText,
                     std::string_view message) {
  out += "time=\"";
  out += timeText;
  out += "\" level=";
  out += levelLook(level).name;
  if (!message.empty()) {
    out += " msg=";
    if (isBareValue(message)) {
      out += message;
    } else {
      appendQuoted(out, message);
    }
  }
  out += '\n';
}

}  // namespace heartbeat
