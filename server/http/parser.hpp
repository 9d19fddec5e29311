// The request-head parser: received bytes in, a parsed head, "need more" or an early error out.
// Pure: no I/O, no allocation; every view points into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/body.hpp"

namespace heartbeat::http {

// The head limit of production: 1,048,576 bytes plus 4,096 of slack.
inline constexpr std::size_t kHeadLimit = 1'052'672;

// How far the search for the end of the head got; kept by the session between calls. The offset
// is relative to the start of the `in` it was made for. `parseHead` resets it once it has found
// the end of the head (Complete, or Error for that head); after the 431 it is left as it is, since
// nothing is parsed after it. Reset it yourself (`HeadScan{}`) when the start of `in` moves
// otherwise.
struct HeadScan {
  std::size_t scanned = 0;
};

// The replies sent before any routing, each followed by closing the connection.
enum class EarlyError : unsigned char {
  None,
  HeadTooLarge,                 // 431; the connection is shut down for sending, paused, closed
  BadRequest,                   // the plain 400
  MissingHost,                  // 400 "missing required Host header"
  TooManyHosts,                 // 400 "too many Host headers"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedTransferEncoding,  // 501 "Unsupported transfer encoding"
  UnsupportedVersion,           // 505 "unsupported protocol version"
};

// Appends the exact reply bytes of `error` to `out` (nothing for None).
void appendEarlyErrorReply(EarlyError error, std::string& out);

// The form of the request target.
enum class TargetForm : unsigned char {
  Origin,     // begins with "/": path and query
  Absolute,   // carries a scheme ("http://host/p?q"): scheme, authority, path, query
  Authority,  // a CONNECT target without a leading "/" ("host:443"): authority only, empty path
  Asterisk,   // exactly "*": path "*"
};

// What the first "Expect" field asks for.
enum class Expectation : unsigned char {
  None,      // no Expect field, or an empty first value
  Continue,  // the first value holds the token "100-continue"
  Other,     // anything else (417)
};

struct ParsedHead {
  std::string_view method;
  std::string_view target;     // the request target as sent
  std::string_view scheme;     // Absolute only: before "://" or ":"
  std::string_view authority;  // Absolute (after "//", up to the path or query) and Authority
  std::string_view path;       // raw (still escaped); for Absolute from the authority's end up to
                               // "?", possibly empty; "*" for Asterisk; empty for Authority
  std::string_view query;      // after the first "?", without it; empty when there is none
  TargetForm form = TargetForm::Origin;
  std::uint32_t versionMajor = 1;
  std::uint32_t versionMinor = 1;
  bool isHttp2Preface = false;   // "PRI * HTTP/2.0" with an empty header section: nothing after its
                                 // empty line is to be read
  bool connectionClose = false;  // some "Connection" field holds the token "close"
  bool connectionKeepAlive = false;  // the first "Connection" field holds the token "keep-alive"
  std::string_view expect;           // the first "Expect" value; empty when there is none
  Expectation expectation = Expectation::None;
  BodyFraming body;            // after the Transfer-Encoding and Content-Length rules
  std::size_t headLength = 0;  // bytes of the head, its final empty line included (set
                               // also when the complete head failed a check)
  // Some Content-Length other than "0", or some Transfer-Encoding: a body follows the head, framed
  // as the peer sees it (set also when the complete head failed a check after its field lines).
  bool bodyAnnounced = false;
  // A Content-Length beside chunked, or a Transfer-Encoding at version 1.0 (where it is ignored):
  // a peer or intermediary may frame the body otherwise, so what follows it cannot be trusted to
  // be a further request.
  bool ambiguousFraming = false;
};

enum class HeadStatus : unsigned char {
  Incomplete,  // no end of head yet within the limit: feed again with more bytes behind these
  Error,       // `error` says which early reply is due
  Complete,    // `head` holds the request; its first `headLength` bytes are the head
};

struct HeadResult {
  HeadStatus status = HeadStatus::Incomplete;
  EarlyError error = EarlyError::None;
  ParsedHead head;
};

// Parses the head at the start of `in` (the bytes received and not yet consumed) under `headLimit`.
//
// Boundaries as decided here:
// - The head is the request line and the header lines up to and including the first empty line;
//   the request line counts as a line, so input beginning with a line end is a complete head with
//   an empty request line (400): line breaks to be tolerated before a request line (after a POST)
//   are the caller's to skip first. Every byte, line ends included, counts toward `headLimit`: a
//   head of exactly `headLimit` bytes passes, and `headLimit` bytes without an end of head give the
//   431.
// - A line ends at LF; one CR just before the LF belongs to the line end. An empty line is LF or
//   CR LF. A CR elsewhere is an ordinary byte (and fails the checks of the part it is in).
// - The search for the end resumes just before `scan.scanned`, so a head arriving a byte at a time
//   is scanned in linear time; the head is parsed once, when its end has been found.
// - The request line is split at its first two spaces; the version is all that follows the second
//   and must be "HTTP/", 1 or more decimal digits, ".", 1 or more decimal digits, each number at
//   most 1,000,000. The method must be a non-empty token.
// - The target must be "*", begin with "/", or carry a scheme (a letter, then letters, digits,
//   "+", "-", ".", then ":"); for CONNECT any other non-empty target is the authority form. No byte
//   below 0x20 and no 0x7F anywhere in it, and every "%" in its path must start "%" HEXDIG HEXDIG.
// - A header line is a name, ":" and a value with spaces and tabs trimmed at both ends. A line
//   without ":" and a line beginning with a space or tab (obs-fold, not supported) are malformed
//   (400). The name is everything before the first ":"; it must be a token ("invalid header name",
//   so "Host :" fails). A value byte below 0x20 other than tab, or 0x7F, is "invalid header value".
// - Field names compare without regard to case. Host: more than one line is "too many Host
//   headers"; a value byte outside letters, digits and !$%&'()*+,-.:;=[]_~ is "malformed Host
//   header"; none at version 1.1 or higher is "missing required Host header" unless the method is
//   CONNECT or the head is the HTTP/2 preface (an empty value counts as present).
// - Body framing: at version 1.1 or higher any "Transfer-Encoding" line must be the only one and
//   read "chunked" (spaces, tabs, CR, LF trimmed, case ignored), else 501. Several Content-Length
//   lines must agree once trimmed of spaces, tabs, CR and LF, and a HEAD may carry only
//   Content-Length exactly "0" (no CR beside it), chunked or not (400); without chunked the value
//   must be decimal digits below 2^63 (400), with it the value is dropped unread. Content-Length
//   beside chunked, and any Transfer-Encoding line below version 1.1, mark the framing ambiguous.
// - The checks run in this order and the first failure wins: head limit (431); request line,
//   version syntax, target, header line syntax, body framing (400 or 501); major version 1 unless
//   the preface (505); Host (400 with reason); every name, then every value (400 with reason).
HeadResult parseHead(std::string_view in, HeadScan& scan, std::size_t headLimit);

// The peer closed its sending side with `in` unconsumed and no complete head in it: any byte of a
// head cut short gets the plain 400; no byte at all gets nothing (None).
EarlyError earlyErrorAtEof(std::string_view in);

}  // namespace heartbeat::http
