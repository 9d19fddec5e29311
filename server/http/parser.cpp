// The request-head parser: end-of-head search, request line, header section and body framing.
#include "server/http/parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/byte_words.hpp"
#include "server/http/char_class.hpp"

namespace heartbeat::http {
namespace {

constexpr std::uint32_t kMaxVersionNumber = 1'000'000;
constexpr std::uint64_t kMaxContentLength = (std::uint64_t{1} << 63) - 1;

// ---- small text helpers -------------------------------------------------------------------------

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `text` equals `lower` (given in lower case) without regard to case.
bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

// The bytes trimmed off a value: spaces and tabs, or also CR and LF.
enum class TrimSet : unsigned char { SpaceTab, SpaceTabCrLf };

constexpr bool isTrimmed(char c, TrimSet set) {
  return c == ' ' || c == '\t' || (set == TrimSet::SpaceTabCrLf && (c == '\r' || c == '\n'));
}

// Plain loops: a value has a byte or two to trim, where the standard library's search for a byte
// not in a set looks each one up in the set with a call.
std::string_view trim(std::string_view text, TrimSet set) {
  while (!text.empty() && isTrimmed(text.front(), set)) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back(), set)) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated `list` holds `lower` (items trimmed of spaces/tabs, case ignored).
bool listHasToken(std::string_view list, std::string_view lower) {
  while (true) {
    const auto comma = list.find(',');
    if (equalsLower(trim(list.substr(0, comma), TrimSet::SpaceTab), lower)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// ---- end-of-head search -------------------------------------------------------------------------

// The offsets of the first LFs of a head, as the end-of-head search found them, so that the walk
// over its lines need not search for them again. Kept only by a search that began at the head's
// start (the head came whole); the walk finds the rest, and all of a head that came in pieces.
struct LineEnds {
  std::array<std::size_t, 8> at{};
  std::size_t count = 0;
};

// The length of the head in `window` (through its first empty line), or 0 when it has none yet.
// Starts at `scan.scanned`: the emptiness test of a line looks back at most two bytes.
std::size_t findHeadEnd(std::string_view window, HeadScan& scan, LineEnds& ends) {
  const char* base = window.data();
  std::size_t at = std::min(scan.scanned, window.size());
  const bool fromStart = at == 0;
  while (at < window.size()) {
    const void* found = std::memchr(base + at, '\n', window.size() - at);
    if (found == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    if (fromStart && ends.count < ends.at.size()) ends.at[ends.count++] = lf;
    const bool empty = lf == 0 || base[lf - 1] == '\n' ||
                       (base[lf - 1] == '\r' && (lf == 1 || base[lf - 2] == '\n'));
    if (empty) return lf + 1;
    at = lf + 1;
  }
  scan.scanned = window.size();
  return 0;
}

// ---- request line -------------------------------------------------------------------------------

// Reads 1 or more decimal digits at the front of `text` into `number`, at most kMaxVersionNumber.
bool takeVersionNumber(std::string_view& text, std::uint32_t& number) {
  std::size_t i = 0;
  number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (number > kMaxVersionNumber) return false;
  }
  text.remove_prefix(i);
  return i > 0;
}

bool parseVersion(std::string_view text, ParsedHead& head) {
  // The version of nearly every request, which ParsedHead holds until one is read.
  if (text == "HTTP/1.1") return true;
  constexpr std::string_view kPrefix = "HTTP/";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  if (!takeVersionNumber(text, head.versionMajor) || !text.starts_with('.')) return false;
  text.remove_prefix(1);
  return takeVersionNumber(text, head.versionMinor) && text.empty();
}

bool hasValidEscapes(std::string_view path) {
  for (auto pct = path.find('%'); pct != std::string_view::npos; pct = path.find('%', pct + 1)) {
    if (pct + 2 >= path.size() || !hasClass(path[pct + 1], kHexDigit) ||
        !hasClass(path[pct + 2], kHexDigit)) {
      return false;
    }
  }
  return true;
}

// The scheme's length when `target` begins with one and its ":", else 0.
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !hasClass(target[0], kLetter)) return 0;
  std::size_t i = 1;
  while (i < target.size() && hasClass(target[i], kSchemeByte)) ++i;
  return (i < target.size() && target[i] == ':') ? i : 0;
}

// Sets path and query from `rest`, split at its first "?".
void splitPathQuery(std::string_view rest, ParsedHead& head) {
  const auto question = rest.find('?');
  head.path = rest.substr(0, question);
  head.query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
}

void splitAbsolute(std::string_view target, std::size_t schemeLen, ParsedHead& head) {
  head.form = TargetForm::Absolute;
  head.scheme = target.substr(0, schemeLen);
  std::string_view rest = target.substr(schemeLen + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    head.authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
  }
  splitPathQuery(rest, head);
}

bool parseTarget(std::string_view target, ParsedHead& head) {
  if (target.empty()) return false;
  const unsigned char classes = classesOf(target);
  if ((classes & kControlByte) != 0) return false;
  if (target == "*") {
    head.form = TargetForm::Asterisk;
    head.path = target;
    return true;
  }
  if (target[0] == '/') {
    // Without "%" or "?" the whole target is the path and has no escape to check.
    if ((classes & kEscapeOrQuery) == 0) {
      head.path = target;
      return true;
    }
    splitPathQuery(target, head);
  } else if (head.method == "CONNECT") {
    head.form = TargetForm::Authority;
    head.authority = target;
  } else if (const auto schemeLen = schemeLength(target); schemeLen > 0) {
    splitAbsolute(target, schemeLen, head);
  } else {
    return false;
  }
  return hasValidEscapes(head.path);
}

bool parseRequestLine(std::string_view line, ParsedHead& head) {
  const auto firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  const auto secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;
  head.method = line.substr(0, firstSpace);
  head.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (head.method.empty() || !allOfClass(head.method, kTokenByte)) return false;
  return parseVersion(line.substr(secondSpace + 1), head) && parseTarget(head.target, head);
}

// ---- header section -----------------------------------------------------------------------------

// What the header lines say, gathered in one pass and judged afterwards in the checks' order.
struct HeaderFacts {
  std::size_t fieldCount = 0;
  std::size_t hostCount = 0;
  std::string_view host;
  std::size_t transferEncodingCount = 0;
  std::string_view transferEncoding;
  std::size_t contentLengthCount = 0;
  std::string_view contentLength;      // the first, trimmed of spaces, tabs, CR and LF
  std::string_view contentLengthSent;  // the first as the field line gives it
  bool contentLengthsDiffer = false;
  bool connectionSeen = false;
  bool expectSeen = false;
  bool namesValid = true;
  bool valuesValid = true;
};

// No byte below 0x20 and no 0x7F, looked for a word at a time: a tab is the only such byte a
// value may hold, and a word with one is looked at byte by byte. The few bytes after the whole
// words are looked at as the value's last eight, the bytes before them there once more.
bool isValidValue(std::string_view value) {
  const auto ordinary = [](std::uint64_t word) {
    return (bytesBelow(word, 0x20) | bytesEqual(word, 0x7F)) == 0;
  };
  const std::size_t from = skipOrdinaryWords(value, 0, ordinary);
  if (value.size() - from < sizeof(std::uint64_t) && value.size() >= sizeof(std::uint64_t)) {
    std::uint64_t lastWord;
    std::memcpy(&lastWord, value.data() + value.size() - sizeof lastWord, sizeof lastWord);
    if (ordinary(lastWord)) return true;
  }
  for (char c : value.substr(from)) {
    if (hasClass(c, kControlByte) && c != '\t') return false;
  }
  return true;
}

void noteField(std::string_view name, std::string_view value, HeaderFacts& facts,
               ParsedHead& head) {
  ++facts.fieldCount;
  facts.namesValid = facts.namesValid && !name.empty() && allOfClass(name, kTokenByte);
  facts.valuesValid = facts.valuesValid && isValidValue(value);
  if (equalsLower(name, "host")) {
    if (facts.hostCount++ == 0) facts.host = value;
  } else if (equalsLower(name, "content-length")) {
    const auto trimmed = trim(value, TrimSet::SpaceTabCrLf);
    if (facts.contentLengthCount++ == 0) {
      facts.contentLength = trimmed;
      facts.contentLengthSent = value;
    }
    facts.contentLengthsDiffer = facts.contentLengthsDiffer || trimmed != facts.contentLength;
  } else if (equalsLower(name, "transfer-encoding")) {
    if (facts.transferEncodingCount++ == 0) facts.transferEncoding = value;
  } else if (equalsLower(name, "connection")) {
    head.connectionClose = head.connectionClose || listHasToken(value, "close");
    if (!facts.connectionSeen) head.connectionKeepAlive = listHasToken(value, "keep-alive");
    facts.connectionSeen = true;
  } else if (equalsLower(name, "expect") && !facts.expectSeen) {
    facts.expectSeen = true;
    head.expect = value;
  }
}

// The lines of a whole head in order, each without its line end.
class LineWalk {
 public:
  LineWalk(std::string_view head, const LineEnds& ends) : head_(head), ends_(ends) {}

  // The next line; the head's empty line is its last.
  std::string_view next() {
    const std::size_t lf = taken_ < ends_.count ? ends_.at[taken_] : head_.find('\n', start_);
    ++taken_;
    std::string_view line = head_.substr(start_, lf - start_);
    start_ = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view head_;
  const LineEnds& ends_;
  std::size_t start_ = 0;
  std::size_t taken_ = 0;
};

// Reads the header lines up to the empty line; false when one cannot be parsed.
bool parseHeaderLines(LineWalk& lines, HeaderFacts& facts, ParsedHead& head) {
  for (std::string_view line = lines.next(); !line.empty(); line = lines.next()) {
    if (line[0] == ' ' || line[0] == '\t') return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    noteField(line.substr(0, colon), trim(line.substr(colon + 1), TrimSet::SpaceTab), facts, head);
  }
  return true;
}

// ---- judging ------------------------------------------------------------------------------------

bool atLeast11(const ParsedHead& head) {
  return head.versionMajor > 1 || (head.versionMajor == 1 && head.versionMinor >= 1);
}

// The value of a Content-Length: decimal digits, at most kMaxContentLength; none when malformed.
std::optional<std::uint64_t> parseContentLength(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (kMaxContentLength - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

EarlyError judgeBodyFraming(const HeaderFacts& facts, ParsedHead& head) {
  head.bodyAnnounced = facts.transferEncodingCount > 0 ||
                       (facts.contentLengthCount > 0 && facts.contentLength != "0");
  const bool chunked = atLeast11(head) && facts.transferEncodingCount > 0;
  if (chunked && (facts.transferEncodingCount > 1 ||
                  !equalsLower(trim(facts.transferEncoding, TrimSet::SpaceTabCrLf), "chunked"))) {
    return EarlyError::UnsupportedTransferEncoding;
  }
  if (facts.contentLengthsDiffer) return EarlyError::BadRequest;
  // A HEAD's length must be exactly "0": a CR beside it, trimmed for reading a length, is not.
  if (head.method == "HEAD" && facts.contentLengthCount > 0 && facts.contentLengthSent != "0") {
    return EarlyError::BadRequest;
  }
  head.ambiguousFraming = chunked ? facts.contentLengthCount > 0 : facts.transferEncodingCount > 0;
  if (chunked) {
    head.body = {BodyKind::Chunked, 0};
  } else if (facts.contentLengthCount > 0) {
    const auto length = parseContentLength(facts.contentLength);
    if (!length) return EarlyError::BadRequest;
    if (*length > 0) head.body = {BodyKind::Length, *length};
  }
  return EarlyError::None;
}

EarlyError judgeHost(const HeaderFacts& facts, const ParsedHead& head) {
  if (facts.hostCount == 0 && atLeast11(head) && head.method != "CONNECT" && !head.isHttp2Preface) {
    return EarlyError::MissingHost;
  }
  if (facts.hostCount > 1) return EarlyError::TooManyHosts;
  if (facts.hostCount == 1 && !allOfClass(facts.host, kHostByte)) return EarlyError::MalformedHost;
  return EarlyError::None;
}

EarlyError judgeHead(std::string_view head, const LineEnds& ends, ParsedHead& parsed) {
  LineWalk lines(head, ends);
  const std::string_view requestLine = lines.next();
  if (!parseRequestLine(requestLine, parsed)) return EarlyError::BadRequest;
  HeaderFacts facts;
  if (!parseHeaderLines(lines, facts, parsed)) return EarlyError::BadRequest;
  if (const auto error = judgeBodyFraming(facts, parsed); error != EarlyError::None) return error;
  parsed.isHttp2Preface = requestLine == "PRI * HTTP/2.0" && facts.fieldCount == 0;
  if (parsed.versionMajor != 1 && !parsed.isHttp2Preface) return EarlyError::UnsupportedVersion;
  if (const auto error = judgeHost(facts, parsed); error != EarlyError::None) return error;
  if (!facts.namesValid) return EarlyError::InvalidHeaderName;
  if (!facts.valuesValid) return EarlyError::InvalidHeaderValue;
  if (!parsed.expect.empty()) {
    parsed.expectation =
        listHasToken(parsed.expect, "100-continue") ? Expectation::Continue : Expectation::Other;
  }
  return EarlyError::None;
}

}  // namespace

HeadResult parseHead(std::string_view in, HeadScan& scan, std::size_t headLimit) {
  HeadResult result;
  LineEnds ends;
  const std::size_t headLength =
      findHeadEnd(in.substr(0, std::min(in.size(), headLimit)), scan, ends);
  if (headLength == 0) {
    if (in.size() >= headLimit) {
      result.status = HeadStatus::Error;
      result.error = EarlyError::HeadTooLarge;
    }
    return result;
  }
  scan = {};
  result.head.headLength = headLength;
  result.error = judgeHead(in.substr(0, headLength), ends, result.head);
  result.status = result.error == EarlyError::None ? HeadStatus::Complete : HeadStatus::Error;
  return result;
}

EarlyError earlyErrorAtEof(std::string_view in) {
  return in.empty() ? EarlyError::None : EarlyError::BadRequest;
}

}  // namespace heartbeat::http
