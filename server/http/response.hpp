// The response writer: status line, the fields in their fixed order, Date and Content-Length.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace heartbeat::http {

// A header field set by the router or a handler.
struct Field {
  std::string_view name;
  std::string_view value;
};

// The "Connection" field the layer adds, if any.
enum class ConnectionField : unsigned char { None, Close, KeepAlive };

struct Response {
  static constexpr std::size_t kMaxFields = 8;

  int status = 200;          // 0 to 999
  bool http10 = false;       // "HTTP/1.0 " in the status line; otherwise "HTTP/1.1 "
  bool headRequest = false;  // the answer to HEAD: no Content-Length and no body
  ConnectionField connection = ConnectionField::None;
  std::span<const Field> fields =
      {};                      // set by the router or the handler, any order, at most kMaxFields
  std::string_view body = {};  // dropped where the status or HEAD allows none
};

// Appends the whole response: the status line, the set fields sorted by name, then Date,
// Content-Length (only where a body may follow; never on 204, where a set one is removed too),
// Connection, the empty line and the body. The Date is the current second's.
void appendResponse(std::string& out, const Response& response);

// The same response for a caller that writes the value of the set field `split` and the body
// itself, in pieces: `out` gets the bytes before that value, `rest` those from its end to the
// body, which is to be `bodySize` bytes. Returns whether a body follows (status and HEAD allow it).
bool frameResponse(const Response& response, std::string_view split, std::size_t bodySize,
                   std::string& out, std::string& rest);

}  // namespace heartbeat::http
