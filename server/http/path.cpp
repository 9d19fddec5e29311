// Percent-decoding and path cleaning for the router.
#include "server/http/path.hpp"

#include "server/http/char_class.hpp"

namespace heartbeat::http {
namespace {

// The value of the hexadecimal digit `c`.
// Whether the segment seen so far ("." or "..") must go.
bool isDotSegment(std::size_t length, bool allDots) {
  // An empty segment also has `allDots` true, hence the lower bound; "..." is an ordinary name.
  return allDots && length >= 1 && length <= 2;
}

}  // namespace

bool DecodedBytes::next(char& c) {
  if (rest_.empty()) return false;
  // The size test guards both digit reads, so a trailing "%4" comes out as '%' and then '4'. "%2F"
  // gives 2 * 16 + 15 = 47, a '/'.
  if (rest_[0] == '%' && rest_.size() >= 3 && hasClass(rest_[1], kHexDigit) &&
      hasClass(rest_[2], kHexDigit)) {
    c = static_cast<char>(hexValue(rest_[1]) * 16 + hexValue(rest_[2]));
    rest_.remove_prefix(3);
    return true;
  }
  c = rest_[0];
  rest_.remove_prefix(1);
  return true;
}

std::string percentDecode(std::string_view escaped) {
  std::string decoded;
  // Decoding never lengthens the text, so this one reservation is enough.
  decoded.reserve(escaped.size());
  DecodedBytes bytes(escaped);
  for (char c; bytes.next(c);) decoded.push_back(c);
  return decoded;
}

bool isCleanPath(std::string_view escaped) {
  DecodedBytes bytes(escaped);
  char c;
  if (!bytes.next(c) || c != '/') return false;
  std::size_t segmentLength = 0;
  bool allDots = true;
  while (bytes.next(c)) {
    if (c == '/') {
      // The leading '/' is already consumed, so a length of zero here means two slashes in a row.
      // An escaped slash ends a segment too.
      if (segmentLength == 0 || isDotSegment(segmentLength, allDots)) return false;
      segmentLength = 0;
      allDots = true;
    } else {
      ++segmentLength;
      allDots = allDots && c == '.';
    }
  }
  // The last segment has no '/' after it to trigger the check; an empty one passes, so "/a/" is
  // clean.
  return !isDotSegment(segmentLength, allDots);
}

std::string cleanPath(std::string_view path) {
  std::string clean = "/";
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const std::size_t lastSlash = clean.rfind('/');
      // `clean` ends in '/' only as the root: "/a/b" shrinks to "/a", "/a" to "/", and "/" stays.
      clean.resize(lastSlash == 0 ? 1 : lastSlash);
      continue;
    }
    if (clean.size() > 1) clean.push_back('/');
    clean.append(segment);
  }
  // The loop drops the final slash, turning "/a/" into "/a"; the root already has its own.
  if (path.ends_with('/') && clean.size() > 1) clean.push_back('/');
  return clean;
}

}  // namespace heartbeat::http
