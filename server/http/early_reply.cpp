// The exact bytes of the early error replies, each built from its status, phrase and reason.
#include "server/http/parser.hpp"

namespace heartbeat::http {
namespace {

constexpr std::string_view kStatusLinePrefix = "HTTP/1.1 ";
constexpr std::string_view kErrorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "Bad Request";

// The reply is the prefix, the status, the fields and the body; the status is the code, a space,
// the phrase and, when there is a reason, ": " and the reason; an empty body repeats the status.
struct EarlyReply {
  std::string_view code;
  std::string_view phrase;
  std::string_view reason;
  std::string_view body;
};

constexpr EarlyReply replyOf(EarlyError error) {
  switch (error) {
    case EarlyError::None:
      break;
    case EarlyError::HeadTooLarge:
      return {"431", "Request Header Fields Too Large", {}, {}};
    case EarlyError::BadRequest:
      return {"400", kBadRequest, {}, {}};
    case EarlyError::MissingHost:
      return {"400", kBadRequest, "missing required Host header", {}};
    case EarlyError::TooManyHosts:
      return {"400", kBadRequest, "too many Host headers", {}};
    case EarlyError::MalformedHost:
      return {"400", kBadRequest, "malformed Host header", {}};
    case EarlyError::InvalidHeaderName:
      return {"400", kBadRequest, "invalid header name", {}};
    case EarlyError::InvalidHeaderValue:
      return {"400", kBadRequest, "invalid header value", {}};
    case EarlyError::UnsupportedTransferEncoding:
      return {"501", "Not Implemented", {}, "Unsupported transfer encoding"};
    case EarlyError::UnsupportedVersion:
      return {"505", "HTTP Version Not Supported", "unsupported protocol version", {}};
  }
  return {};
}

void appendStatus(const EarlyReply& reply, std::string& out) {
  out += reply.code;
  out += ' ';
  out += reply.phrase;
  if (!reply.reason.empty()) {
    out += ": ";
    out += reply.reason;
  }
}

}  // namespace

void appendEarlyErrorReply(EarlyError error, std::string& out) {
  const EarlyReply reply = replyOf(error);
  if (reply.code.empty()) return;
  out += kStatusLinePrefix;
  appendStatus(reply, out);
  out += kErrorFields;
  if (reply.body.empty()) {
    appendStatus(reply, out);
  } else {
    out += reply.body;
  }
}

}  // namespace heartbeat::http
