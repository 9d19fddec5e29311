// Writes response heads from constant pieces and the cached Date of the current second.
#include "server/http/response.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock_text.hpp"
#include "base/decimal.hpp"
#include "base/pieces.hpp"

namespace heartbeat::http {
namespace {

struct StatusReason {
  int status;
  std::string_view reason;
};

constexpr StatusReason kReasons[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};

// "HTTP/1.1 204 No Content\r\n": a status line as one piece, made at compile time for each status
// with a reason and each version, so that a reply converts no number and looks up no reason.
using StatusLine = Pieces<48>;

constexpr StatusLine makeStatusLine(std::string_view version, const StatusReason& entry) {
  StatusLine line{};
  line.put(version);
  const char digits[] = {static_cast<char>('0' + entry.status / 100),
                         static_cast<char>('0' + entry.status / 10 % 10),
                         static_cast<char>('0' + entry.status % 10), ' '};
  line.put({digits, sizeof digits});
  line.put(entry.reason);
  line.put("\r\n");
  return line;
}

constexpr std::string_view kVersion11 = "HTTP/1.1 ";
constexpr std::string_view kVersion10 = "HTTP/1.0 ";

// Indexed by `http10`, then as kReasons.
constexpr auto kStatusLines = [] {
  std::array<std::array<StatusLine, std::size(kReasons)>, 2> lines{};
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    lines[0][i] = makeStatusLine(kVersion11, kReasons[i]);
    lines[1][i] = makeStatusLine(kVersion10, kReasons[i]);
  }
  return lines;
}();

void appendStatusLine(std::string& out, const Response& response) {
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    if (kReasons[i].status == response.status) {
      out.append(kStatusLines[response.http10 ? 1 : 0][i].view());
      return;
    }
  }
  // A status without a reason: its number, then the space before the empty reason.
  out.append(response.http10 ? kVersion10 : kVersion11);
  appendDecimal(out, static_cast<std::size_t>(response.status));
  out.append(" \r\n");
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Informational answers, 204 and 304 carry no body.
bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Fields that describe the body, which a 204 must not carry.
bool isFramingField(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Writes the set fields sorted by name; from the value of the field named `split` on (none when
// empty), the head goes on in `rest`. Returns where the head goes on.
std::string& appendSetFields(std::string& out, std::string& rest, const Response& response,
                             std::string_view split) {
  std::array<const Field*, Response::kMaxFields> sorted{};
  std::size_t count = 0;
  for (const Field& field : response.fields) {
    if (count == sorted.size()) break;
    if (response.status == 204 && isFramingField(field.name)) continue;
    sorted[count++] = &field;
  }
  // Insertion sort: a handful of fields, kept in the order set where names are equal.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && sorted[j]->name < sorted[j - 1]->name; --j) {
      std::swap(sorted[j], sorted[j - 1]);
    }
  }
  std::string* to = &out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!split.empty() && sorted[i]->name == split && to == &out) {
      out.append(split);
      out.append(": ");
      rest.append("\r\n");
      to = &rest;
      continue;
    }
    appendField(*to, sorted[i]->name, sorted[i]->value);
  }
  return *to;
}

}  // namespace

void appendResponse(std::string& out, const Response& response) {
  if (frameResponse(response, {}, response.body.size(), out, out)) out.append(response.body);
}

bool frameResponse(const Response& response, std::string_view split, std::size_t bodySize,
                   std::string& out, std::string& rest) {
  appendStatusLine(out, response);
  std::string& to = appendSetFields(out, rest, response, split);
  // The layer's own fields and the empty line: 29 bytes of date and at most 20 digits of length.
  Pieces<128> end;
  end.put("Date: ");
  end.put(currentSecondTexts().imfFixdate());
  end.put("\r\n");
  const bool hasBody = statusAllowsBody(response.status) && !response.headRequest;
  if (hasBody) {
    end.put("Content-Length: ");
    end.putDecimal(bodySize);
    end.put("\r\n");
  }
  if (response.connection == ConnectionField::Close) end.put("Connection: close\r\n");
  if (response.connection == ConnectionField::KeepAlive) end.put("Connection: keep-alive\r\n");
  end.put("\r\n");
  to.append(end.view());
  return hasBody;
}

}  // namespace heartbeat::http
