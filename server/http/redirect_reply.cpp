// The redirect's 301 written part by part: Location and the body expand the compact target byte
// by byte, so any piece of them can be made when the socket has room for it.
#include "server/http/redirect_reply.hpp"

#include <algorithm>
#include <array>

#include "server/http/char_class.hpp"

namespace heartbeat::http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::string_view kBodyStart = "<a href=\"";
constexpr std::string_view kBodyEnd = "\">Moved Permanently</a>.\n\n";

// What one byte of the target's text becomes: at most five bytes.
struct Expansion {
  char bytes[5];
  unsigned char size;
};

constexpr Expansion escapedByte(char c, const char* hex) {
  const auto byte = static_cast<unsigned char>(c);
  return {{'%', hex[byte >> 4], hex[byte & 0xF]}, 3};
}

constexpr Expansion literal(std::string_view text) {
  Expansion e{{}, static_cast<unsigned char>(text.size())};
  std::copy(text.begin(), text.end(), e.bytes);
  return e;
}

// The target byte `c` (in the path or not) as Location carries it (bytes from 0x80 on as "%xx")
// or as the body's HTML does (its five special characters as entities). A path byte a URL path
// does not allow is "%XX" in both.
template <bool kHtml>
constexpr Expansion expand(char c, bool inPath) {
  if (inPath && !hasClass(c, kPathByte)) return escapedByte(c, kUpperHex);
  if constexpr (!kHtml) {
    if (static_cast<unsigned char>(c) >= 0x80) return escapedByte(c, kLowerHex);
  } else {
    switch (c) {
      case '&':
        return literal("&amp;");
      case '<':
        return literal("&lt;");
      case '>':
        return literal("&gt;");
      case '"':
        return literal("&#34;");
      case '\'':
        return literal("&#39;");
      default:
        break;
    }
  }
  return {{c}, 1};
}

// What every byte value becomes, by [html][inPath][byte]: a long target is expanded byte by byte,
// twice, for every request of it.
using ExpansionTable = std::array<Expansion, 256>;
constexpr std::array<std::array<ExpansionTable, 2>, 2> kExpansions = [] {
  std::array<std::array<ExpansionTable, 2>, 2> tables{};
  for (int byte = 0; byte < 256; ++byte) {
    for (const bool inPath : {false, true}) {
      tables[0][inPath][byte] = expand<false>(static_cast<char>(byte), inPath);
      tables[1][inPath][byte] = expand<true>(static_cast<char>(byte), inPath);
    }
  }
  return tables;
}();

// Byte `i` of `target`'s text as Location (or, with `html`, the body) carries it.
const Expansion& expandAt(const RedirectTarget& target, std::size_t i, bool html) {
  const bool inPath = i >= target.pathBegin && i < target.pathEnd;
  return kExpansions[html][inPath][static_cast<unsigned char>(target.text[i])];
}

}  // namespace

void RedirectReply::frame(Response base, bool isGet) {
  withBody_ = isGet;
  const Field fields[] = {{"Location", ""}, {"Content-Type", "text/html; charset=utf-8"}};
  base.status = 301;
  base.fields = std::span<const Field>(fields, isGet || base.headRequest ? 2 : 1);
  const std::size_t bodySize =
      isGet ? kBodyStart.size() + targetSize(Escaping::Html) + kBodyEnd.size() : 0;
  frameResponse(base, "Location", bodySize, head_, middle_);
  if (isGet) middle_.append(kBodyStart);
}

bool RedirectReply::appendSome(std::string& out, std::size_t budget) {
  const std::size_t stop = out.size() + budget;
  while (part_ != Part::Done && out.size() < stop) {
    switch (part_) {
      case Part::Head:
        out.append(head_);
        part_ = Part::Location;
        break;
      case Part::Location:
        if (appendTarget(out, Escaping::Location, stop)) part_ = Part::Middle;
        break;
      case Part::Middle:
        out.append(middle_);
        part_ = withBody_ ? Part::Body : Part::Done;
        break;
      case Part::Body:
        if (appendTarget(out, Escaping::Html, stop)) part_ = Part::Tail;
        break;
      case Part::Tail:
        out.append(kBodyEnd);
        part_ = Part::Done;
        break;
      case Part::Done:
        break;
    }
  }
  return part_ == Part::Done;
}

bool RedirectReply::appendTarget(std::string& out, Escaping escaping, std::size_t stop) {
  const std::string_view text = target_.text;
  // The expansions gather in a block that goes to `out` whole when full: appended byte by byte,
  // a long target cost its loop tens of instructions a byte on the appends alone.
  char block[1024];
  std::size_t used = 0;
  for (; at_ < text.size() && out.size() + used < stop; ++at_) {
    if (used > sizeof block - sizeof(Expansion::bytes)) {
      out.append(block, used);
      used = 0;
    }
    const Expansion& e = expandAt(target_, at_, escaping == Escaping::Html);
    std::copy(e.bytes, e.bytes + sizeof e.bytes, block + used);
    used += e.size;
  }
  out.append(block, used);
  if (at_ < text.size()) return false;
  at_ = 0;
  return true;
}

std::size_t RedirectReply::targetSize(Escaping escaping) const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < target_.text.size(); ++i) {
    size += expandAt(target_, i, escaping == Escaping::Html).size;
  }
  return size;
}

}  // namespace heartbeat::http
