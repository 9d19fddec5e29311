// Writes response heads from constant pieces and the cached Date of the current second.
#include "server/http/response.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock_text.hpp"
#include "base/decimal.hpp"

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

std::string_view reasonPhrase(int status) {
  for (const StatusReason& entry : kReasons) {
    if (entry.status == status) return entry.reason;
  }
  return {};
}

void appendResponse(std::string& out, const Response& response) {
  if (frameResponse(response, {}, response.body.size(), out, out)) out.append(response.body);
}

bool frameResponse(const Response& response, std::string_view split, std::size_t bodySize,
                   std::string& out, std::string& rest) {
  out.append(response.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendDecimal(out, static_cast<std::size_t>(response.status));
  out.push_back(' ');
  out.append(reasonPhrase(response.status));
  out.append("\r\n");
  std::string& to = appendSetFields(out, rest, response, split);
  appendField(to, "Date", currentSecondTexts().imfFixdate());
  const bool hasBody = statusAllowsBody(response.status) && !response.headRequest;
  if (hasBody) {
    to.append("Content-Length: ");
    appendDecimal(to, bodySize);
    to.append("\r\n");
  }
  if (response.connection == ConnectionField::Close) to.append("Connection: close\r\n");
  if (response.connection == ConnectionField::KeepAlive) to.append("Connection: keep-alive\r\n");
  to.append("\r\n");
  return hasBody;
}

}  // namespace heartbeat::http
