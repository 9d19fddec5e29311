// The printf-style message builder and errorf.
#include "logging/format.hpp"

#include "base/decimal.hpp"
#include "logging/quote.hpp"

namespace heartbeat {
namespace {

// Formats into `out` and returns the error that the first %w inserted, or nullptr.
const Error* formatFindingCause(std::string& out, std::string_view format,
                                std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  const FormatArg* next = args.begin();
  std::size_t i = 0;
  while (true) {
    const std::size_t percent = format.find('%', i);
    // A '%' as the last byte has no verb, so it goes out with the remaining text: "100%" stays
    // "100%".
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    const char verb = format[percent + 1];
    i = percent + 2;
    const bool takesArg = verb == 's' || verb == 'v' || verb == 'd' || verb == 'q' || verb == 'w';
    if (verb == '%') {
      out += '%';
    } else if (!takesArg || next == args.end()) {
      // Uses up no argument, so "%x %s" with "a" gives "%x a".
      out.append(format.substr(percent, 2));
    } else if (verb == 'q') {
      next->appendQuotedText(out);
      ++next;
    } else {
      // A %w given a text or number yields nullptr here, so a later %w can still supply the cause.
      if (verb == 'w' && cause == nullptr) cause = next->error();
      next->appendText(out);
      ++next;
    }
  }
  return cause;
}

}  // namespace

void FormatArg::appendText(std::string& out) const {
  if (!isNumber_) {
    out.append(text_);
    return;
  }
  // The magnitude is stored unsigned, apart from the sign, so even the lowest 64-bit integer
  // prints: -5 is held as negative and 5.
  if (negative_) out += '-';
  appendDecimal(out, magnitude_);
}

void FormatArg::appendQuotedText(std::string& out) const {
  if (!isNumber_) {
    appendQuoted(out, text_);
    return;
  }
  out += '"';  // a sign and digits need no escapes
  appendText(out);
  out += '"';
}

void appendFormatted(std::string& out, FormatText format, std::initializer_list<FormatArg> args) {
  const std::string_view text = format.text();
  // With "from %s", at is 5: "from " goes out, then the argument, then the empty rest from offset
  // 7. Without arguments the general scan runs instead and leaves the %s as it stands.
  if (const std::size_t at = format.onlyS(); at != std::string_view::npos && args.size() != 0) {
    out.append(text.substr(0, at));
    args.begin()->appendText(out);
    out.append(text.substr(at + 2));
    return;
  }
  formatFindingCause(out, text, args);
}

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  formatFindingCause(out, format, args);
  return out;
}

Error errorf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string text;
  // Points at the caller's own Error, which the argument only refers to, so it must be used before
  // this call returns.
  const Error* cause = formatFindingCause(text, format, args);
  if (cause == nullptr) return Error(std::move(text));
  return Error(std::move(text), *cause);
}

}  // namespace heartbeat
