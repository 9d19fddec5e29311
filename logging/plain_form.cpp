// Building plain log lines.
#include "logging/plain_form.hpp"

#include <array>

#include "base/pieces.hpp"
#include "logging/quote.hpp"

namespace heartbeat {
namespace {

// The bytes of a bare value, one look-up a byte.
constexpr std::array<bool, 256> kBareChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isBareByte(static_cast<char>(c));
  return table;
}();

constexpr std::string_view kMsgKey = " msg=";

// `" level=<name> msg=`, what follows the time of a line with a message, as one piece per level;
// a line without one ends before the msg key.
constexpr auto kLevelPairs = [] {
  std::array<Pieces<32>, std::size(kLevelLooks)> pairs{};
  for (std::size_t level = 0; level < pairs.size(); ++level) {
    pairs[level].put("\" level=");
    pairs[level].put(kLevelLooks[level].name);
    pairs[level].put(kMsgKey);
  }
  return pairs;
}();

}  // namespace

bool isBareValue(std::string_view value) {
  for (const char c : value) {
    if (!kBareChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void appendPlainLine(std::string& out, LogLevel level, std::string_view timeText,
                     std::string_view message, std::size_t quotedHead) {
  out += "time=\"";
  out += timeText;
  const std::string_view pairs = kLevelPairs[level].view();
  if (message.empty()) {
    out += pairs.substr(0, pairs.size() - kMsgKey.size());
  } else {
    out += pairs;
    if (quotedHead == 0 && isBareValue(message)) {
      out += message;
    } else {
      appendQuoted(out, message, quotedHead);
    }
  }
  out += '\n';
}

}  // namespace heartbeat
