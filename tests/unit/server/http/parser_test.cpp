// Request heads in, outcomes out: each case whole, split at every byte and a byte at a time,
// always ending at an inaccessible page.
#include "server/http/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/unit/server/http/guarded_bytes.hpp"

namespace heartbeat::http {
namespace {

using namespace std::string_view_literals;

// Feeds request heads to parseHead and compares each outcome with an expected text or field. The
// table-driven test turns a HeadResult into one line through describe, which takes its words from
// errorName and formName, so an entry needs only an input and a string. A HeadScan carries the
// search from one call to the next while the same input grows, and after a decided head it serves
// the next one. The later tests look at the returned views, resuming, pipelining and the size
// limit, then at the replies appendEarlyErrorReply writes and at what earlyErrorAtEof makes of a
// cut-off head.
const char* errorName(EarlyError error) {
  switch (error) {
    case EarlyError::None:
      return "None";
    case EarlyError::HeadTooLarge:
      return "HeadTooLarge";
    case EarlyError::BadRequest:
      return "BadRequest";
    case EarlyError::MissingHost:
      return "MissingHost";
    case EarlyError::TooManyHosts:
      return "TooManyHosts";
    case EarlyError::MalformedHost:
      return "MalformedHost";
    case EarlyError::InvalidHeaderName:
      return "InvalidHeaderName";
    case EarlyError::InvalidHeaderValue:
      return "InvalidHeaderValue";
    case EarlyError::UnsupportedTransferEncoding:
      return "UnsupportedTransferEncoding";
    case EarlyError::UnsupportedVersion:
      return "UnsupportedVersion";
  }
  // Reached only by a value that none of the cases names. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point at a new one, and "?" equals no expected text
  // in the table.
  return "?";
}

// The returned word is the second one in the line of a complete head, as in "GET origin path=/
// v1.1", so changing a word here means changing the table's expected texts too.
const char* formName(TargetForm form) {
  switch (form) {
    case TargetForm::Origin:
      return "origin";
    case TargetForm::Absolute:
      return "absolute";
    case TargetForm::Authority:
      return "authority";
    case TargetForm::Asterisk:
      return "asterisk";
  }
  return "?";
}

// One line that names every fact of an outcome; optional facts appear only when set.
std::string describe(const HeadResult& r, std::size_t inputSize) {
  // The status is looked at before any field of the head. An undecided or refused head gives a
  // single word, so the table states nothing about what the parser left in the head in those
  // cases.
  if (r.status == HeadStatus::Incomplete) return "incomplete";
  if (r.status == HeadStatus::Error) return errorName(r.error);
  const ParsedHead& h = r.head;
  std::string d = std::string(h.method) + " " + formName(h.form);
  if (!h.scheme.empty()) d += " scheme=" + std::string(h.scheme);
  // Scheme and authority are independent: "a+b.c-d:x/y" prints a scheme and no authority, while
  // CONNECT with "h:443" prints an authority and no scheme.
  if (!h.authority.empty()) d += " authority=" + std::string(h.authority);
  d += " path=" + std::string(h.path);
  // A target ending in a bare "?" and one without any "?" would print alike here, because only a
  // query with bytes in it is named.
  if (!h.query.empty()) d += " query=" + std::string(h.query);
  // The version is printed from its parsed numbers, not from the text, which is why "HTTP/01.01"
  // is expected as "v1.1".
  d += " v" + std::to_string(h.versionMajor) + "." + std::to_string(h.versionMinor);
  if (h.isHttp2Preface) d += " preface";
  // The two connection flags are printed separately and can both be set: a keep-alive field
  // followed by a close field gives "close keep-alive", in this fixed order and not in the order
  // of the fields.
  if (h.connectionClose) d += " close";
  if (h.connectionKeepAlive) d += " keep-alive";
  if (h.expectation == Expectation::Continue) d += " expect-continue";
  if (h.expectation == Expectation::Other) d += " expect-other=" + std::string(h.expect);
  // A Content-Length of 0 is expected to print no length at all, so such a head has to come out
  // with a body kind other than Length.
  if (h.body.kind == BodyKind::Length) d += " length=" + std::to_string(h.body.length);
  if (h.body.kind == BodyKind::Chunked) d += " chunked";
  if (h.ambiguousFraming) d += " ambiguous";
  // Bytes after the head are counted, not shown: "hello" after a POST head gives "rest=5". The
  // size is passed in by the caller because the result holds only the length of the head.
  if (h.headLength < inputSize) d += " rest=" + std::to_string(inputSize - h.headLength);
  return d;
}

// One row of the table. Both texts are views of string literals, which live as long as the
// program, so copying a row is cheap and leaves nothing dangling.
struct HeadCase {
  // A plain literal turned into a string_view ends at its first zero byte. The row with "\0" in
  // its target therefore carries the sv suffix, without which the input would stop at "GET /a".
  std::string_view input;
  std::string_view expected;
  // Rows that leave this out run under kHeadLimit; the rows at the table's end set a few bytes
  // instead, so that the limit falls on or next to the end of a short head.
  std::size_t limit = kHeadLimit;
};

// clang-format off
const HeadCase kCases[] = {
    // Line ends, the head's end, the request line
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET /x HTTP/1.0\n\n", "GET origin path=/x v1.0"},
    {"GET / HTTP/1.1\r\nHost: a\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a\r\n", "incomplete"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\r\n\r\n", "InvalidHeaderValue"},
    {"\r\nGET / HTTP/1.0\r\n\r\n", "BadRequest"},
    {"\nGET / HTTP/1.0\r\n\r\n", "BadRequest"},
    {"GET /\r\n\r\n", "BadRequest"},
    {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {" / HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", "BadRequest"},
    {"M-SEARCH / HTTP/1.0\r\n\r\n", "M-SEARCH origin path=/ v1.0"},
    // Heads of 8 lines and more: the walk over the lines goes on past the line ends that the
    // end-of-head search kept
    {"GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nConnection: close\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nConnection: close\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nConnection: close\r\nG: 7\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nNoColon\r\n\r\n", "BadRequest"},
    // Version grammar and numbers
    {"GET / HTTP/1.1000000\r\nHost: a\r\n\r\n", "GET origin path=/ v1.1000000"},
    {"GET / HTTP/1.1000001\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1000001.0\r\n\r\n", "BadRequest"},
    {"GET / HTTP/99999999999999999999.1\r\n\r\n", "BadRequest"},
    {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "UnsupportedVersion"},
    {"GET / HTTP/0.9\r\n\r\n", "UnsupportedVersion"},
    {"GET / HTTP/01.01\r\nHost: a\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.\r\n\r\n", "BadRequest"},
    {"GET / HTTP/.1\r\n\r\n", "BadRequest"},
    {"GET / http/1.1\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.1a\r\n\r\n", "BadRequest"},
    // The HTTP/2 preface: its empty line ends the head, nothing after it belongs to it
    {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "PRI asterisk path=* v2.0 preface rest=6"},
    {"PRI * HTTP/2.0\r\nHost: a\r\n\r\n", "UnsupportedVersion"},
    // Targets
    {"GET /a/b?x=1&y?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET origin path=/a/b query=x=1&y?z v1.1"},
    {"GET http://h:9000/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET absolute scheme=http authority=h:9000 path=/p query=q v1.1"},
    {"GET HTTP://h?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET absolute scheme=HTTP authority=h path= query=q v1.1"},
    {"GET a+b.c-d:x/y HTTP/1.1\r\nHost: h\r\n\r\n", "GET absolute scheme=a+b.c-d path=x/y v1.1"},
    {"GET 1a:x HTTP/1.1\r\nHost: h\r\n\r\n", "BadRequest"},
    {"GET a_b:x HTTP/1.1\r\nHost: h\r\n\r\n", "BadRequest"},
    {"GET :x HTTP/1.1\r\nHost: h\r\n\r\n", "BadRequest"},
    {"GET h:443 HTTP/1.1\r\nHost: h\r\n\r\n", "GET absolute scheme=h path=443 v1.1"},
    {"GET x HTTP/1.1\r\nHost: h\r\n\r\n", "BadRequest"},
    {"GET h/x:1 HTTP/1.1\r\nHost: h\r\n\r\n", "BadRequest"},
    {"CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT authority authority=h:443 path= v1.1"},
    {"CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n", "CONNECT origin path=/x v1.1"},
    {"CONNECT  HTTP/1.1\r\n\r\n", "BadRequest"},
    {"CONNECT  h:443 HTTP/1.1\r\n\r\n", "BadRequest"},
    {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS asterisk path=* v1.1"},
    {"GET *x HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /a\0 HTTP/1.1\r\nHost: a\r\n\r\n"sv, "BadRequest"},
    {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /a?\t HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", "GET origin path=/\xc3\xa9 v1.1"},
    {"GET /%41%c3%A9 HTTP/1.1\r\nHost: a\r\n\r\n", "GET origin path=/%41%c3%A9 v1.1"},
    {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /%4 HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /%4?x HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    {"GET /a?%zz HTTP/1.1\r\nHost: a\r\n\r\n", "GET origin path=/a query=%zz v1.1"},
    {"GET http://h/%g0 HTTP/1.1\r\nHost: a\r\n\r\n", "BadRequest"},
    // Header lines
    {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n  folded\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", "BadRequest"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX y: 1\r\n\r\n", "InvalidHeaderName"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX?y: 1\r\n\r\n", "InvalidHeaderName"},
    {"GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", "InvalidHeaderName"},
    {"GET / HTTP/1.0\r\nHost : a\r\n\r\n", "InvalidHeaderName"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: \t a\tb \xff\t \r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX y: \x01\r\n\r\n", "InvalidHeaderName"},
    // Values are looked at eight bytes at a time: a byte at each end of a word and after the last
    {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01" "bcdefgh\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefg\x1f\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefgh\x7fjklmnop\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghijklmno\x7f\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghijklmnopq\rs\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\tc\x80\xff ~ ij\tlmnopqrs\r\n\r\n", "GET origin path=/ v1.1"},
    // The bytes after the whole words go as the value's last eight: only after words that passed,
    // and a tab among them is looked at byte by byte.
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefgh\x7fjklmnopq\r\n\r\n", "InvalidHeaderValue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghi\tk\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghijk\x01\r\n\r\n", "InvalidHeaderValue"},
    // Host
    {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", "MissingHost"},
    {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nhOsT: [::1]:80\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "TooManyHosts"},
    {"GET / HTTP/1.1\r\nHost: a\r\nPost: b\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "MalformedHost"},
    {"GET / HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=[]_~Z9\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "MalformedHost"},
    {"GET / HTTP/1.1\r\nHost: a b\r\nX y: 1\r\n\r\n", "MalformedHost"},
    // Connection and Expect
    {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET origin path=/ v1.0 keep-alive"},
    {"GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n", "GET origin path=/ v1.0"},
    {"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo ,\t CLOSE\t, bar\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo,close\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n", "GET origin path=/ v1.1 close keep-alive"},
    {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", "GET origin path=/ v1.1 close"},
    {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, keep-alive-x\r\n\r\n", "GET origin path=/ v1.1"},
    {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", "GET origin path=/ v1.1 expect-continue"},
    {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nExpect: 100-continue\r\n\r\n", "GET origin path=/ v1.1 expect-other=200-ok"},
    {"GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\nExpect: 200-ok\r\n\r\n", "GET origin path=/ v1.1"},
    // Content-Length
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "POST origin path=/ v1.1 length=5 rest=5"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "POST origin path=/ v1.1"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length:  5\t\r\n\r\n", "POST origin path=/ v1.1 length=5"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", "POST origin path=/ v1.1 length=9223372036854775807"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", "BadRequest"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\r\n\r\n", "InvalidHeaderValue"},
    {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "BadRequest"},
    {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", "HEAD origin path=/ v1.1"},
    {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 00\r\n\r\n", "BadRequest"},
    {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\r\n\r\n", "BadRequest"},
    {"HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "BadRequest"},
    // Transfer-Encoding
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \tChunked \r\nContent-Length: x\r\n\r\n", "POST origin path=/ v1.1 chunked ambiguous"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", "POST origin path=/ v1.1 chunked ambiguous"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "POST origin path=/ v1.1 chunked"},
    {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "POST origin path=/ v1.0 ambiguous"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "UnsupportedTransferEncoding"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "UnsupportedTransferEncoding"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "UnsupportedTransferEncoding"},
    {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", "POST origin path=/ v1.0 length=3 ambiguous"},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "BadRequest"},
    // The order of the checks: the first failure wins
    {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", "UnsupportedTransferEncoding"},
    {"GET / HTTP/2.0\r\nNoColon\r\n\r\n", "BadRequest"},
    {"GET / HTTP/3.0\r\nX y: 1\r\n\r\n", "UnsupportedVersion"},
    {"GET / HTTP/1.1\r\nX y: \x01\r\n\r\n", "MissingHost"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nX y: 1\r\n\r\n", "InvalidHeaderName"},
    // The head limit counts every byte of the head, its last line end included
    {"GET / HTTP/1.0\r\n\r\n", "GET origin path=/ v1.0", 18},
    {"GET / HTTP/1.0\r\n\r\n", "HeadTooLarge", 17},
    {"GET / HTTP/1.0\r\n\r\nmore", "GET origin path=/ v1.0 rest=4", 18},
    {"GET / HTTP/1.0\r\nX: 1", "HeadTooLarge", 20},
    {"GET / HTTP/1.0\r\nX: ", "incomplete", 20},
};
// clang-format on

void PrintTo(const HeadCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

// Holds no state of its own: the guarded buffer and the scans are locals of the test body, so no
// row can influence another.
class HeadCaseTest : public testing::TestWithParam<HeadCase> {};

// The result for the whole input serves as the measure for the rest. From it the test works out
// which first parts must already be decided, and then expects the split and the byte-at-a-time
// runs to arrive at the same line.
TEST_P(HeadCaseTest, WholeSplitAndByteAtATimeAgree) {
  const HeadCase& c = GetParam();
  // Sized for the whole input, so each prefix tried below fits as well.
  GuardedBytes guarded(c.input.size());
  const auto parse = [&](std::string_view bytes, HeadScan& scan) {
    // Every call gets its bytes through place, so a read beyond the given prefix meets the
    // inaccessible page and not the bytes that follow in the literal. The views in a result point
    // into the placed bytes, which is why each result is described before parse is called again.
    return parseHead(guarded.place(bytes), scan, c.limit);
  };
  HeadScan whole;
  const HeadResult wholeResult = parse(c.input, whole);
  // An assertion that ends the test, since the expectations below are derived from this result and
  // would mean nothing if it were wrong.
  ASSERT_EQ(describe(wholeResult, c.input.size()), c.expected);
  // An error other than HeadTooLarge counts as a found head: such errors are reported only once
  // the head's end has arrived, even if the bad byte came much earlier. The checks on the split
  // parts below hold the parser to that.
  const bool headFound =
      wholeResult.status == HeadStatus::Complete ||
      (wholeResult.status == HeadStatus::Error && wholeResult.error != EarlyError::HeadTooLarge);
  // Without a found head the value is one more than the input's size, which no split reaches. With
  // one, it is the first split that decides: for the 22 bytes ending in "more", the head is 18
  // bytes long, so splits 18 to 21 must give the final result and splits 1 to 17 "incomplete".
  // This relies on headLength being filled in for errors too.
  const std::size_t headEnd = headFound ? wholeResult.head.headLength : c.input.size() + 1;

  // Starts at 1 and stops before the full size, so both parts hold at least one byte.
  for (std::size_t split = 1; split < c.input.size(); ++split) {
    HeadScan scan;
    const HeadResult first = parse(c.input.substr(0, split), scan);
    // The second condition covers heads that never end within the limit. With a limit of 17 and an
    // 18-byte head, the first 17 bytes are refused at once: they hold no end, and any further byte
    // would exceed the limit. A 16-byte part is still only incomplete.
    const bool decidedEarly =
        split >= headEnd || (split >= c.limit && wholeResult.error == EarlyError::HeadTooLarge);
    // The size of the whole input is passed although the parser saw only the first part, so that
    // "rest=" matches the table. For the HTTP/2 preface cut at 18 bytes, 24 - 18 gives the
    // expected 6.
    EXPECT_EQ(describe(first, c.input.size()),
              decidedEarly ? c.expected : std::string_view("incomplete"))
        << "first part of split at " << split;
    // A scan that has decided a head is ready for the one after it, so it must not be given the
    // same head again. Only an undecided one is carried on.
    if (first.status != HeadStatus::Incomplete) continue;
    // The second call gets the input from its beginning, not just the new bytes; the scan
    // remembers how far the search had come.
    EXPECT_EQ(describe(parse(c.input, scan), c.input.size()), c.expected) << "split at " << split;
  }

  // One scan goes through all the sizes here, whereas the loop above starts a new one for each
  // split.
  HeadScan scan;
  HeadResult last;
  for (std::size_t size = 1; size <= c.input.size(); ++size) {
    last = parse(c.input.substr(0, size), scan);
    // Stops at the first decision, for the same reason as above. An input that stays incomplete
    // runs through to its full size, and the last result is then the one compared.
    if (last.status != HeadStatus::Incomplete) break;
  }
  EXPECT_EQ(describe(last, c.input.size()), c.expected) << "a byte at a time";
}

// Each row becomes a test of its own, numbered by its position, so a row put in the middle shifts
// the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Heads, HeadCaseTest, testing::ValuesIn(kCases));

TEST(ParseHeadTest, ViewsPointIntoTheInput) {
  // The input is picked so that all seven views checked below hold bytes: it has a scheme, an
  // authority, a path, a query and an Expect value other than 100-continue. The string has to
  // outlive the result, which owns none of the text.
  const std::string input = "GET http://h/p?q HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n";
  HeadScan scan;
  const HeadResult r = parseHead(input, scan, kHeadLimit);
  ASSERT_EQ(r.status, HeadStatus::Complete);
  for (std::string_view view : {r.head.method, r.head.target, r.head.scheme, r.head.authority,
                                r.head.path, r.head.query, r.head.expect}) {
    EXPECT_GE(view.data(), input.data());
    // A view may end exactly at the end of the input, hence less or equal.
    EXPECT_LE(view.data() + view.size(), input.data() + input.size());
  }
  // The target stays whole next to its parts: "http", "h", "/p" and "q" are cut from it without
  // the separators between them.
  EXPECT_EQ(r.head.target, "http://h/p?q");
}

// A head of a mebibyte arriving a byte at a time: every call resumes where the last one stopped,
// so the search as a whole reads each byte a bounded number of times.
TEST(ParseHeadTest, ByteAtATimeResumesWhereTheLastScanStopped) {
  // Padding lines of 113 bytes follow until a mebibyte is reached, so the finished head is at most
  // 114 bytes longer than that. kHeadLimit has to lie above this size for the test to work.
  std::string input = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (input.size() < (1u << 20)) input += "X-Padding: " + std::string(100, 'p') + "\r\n";
  input += "\r\n";
  HeadScan scan;
  // Leaves out the full size, because only the last byte of the closing empty line completes the
  // head.
  for (std::size_t size = 1; size < input.size(); ++size) {
    // The string is wrapped in a view before substr is called. Calling substr on the string itself
    // would copy the prefix in each of about a million rounds.
    const HeadResult r = parseHead(std::string_view(input).substr(0, size), scan, kHeadLimit);
    ASSERT_EQ(r.status, HeadStatus::Incomplete) << size;
    // Everything given so far has been searched, so the next call has just one new byte ahead of
    // it. An assertion keeps a failure from being reported again for every later size.
    ASSERT_EQ(scan.scanned, size);
  }
  const HeadResult r = parseHead(input, scan, kHeadLimit);
  ASSERT_EQ(r.status, HeadStatus::Complete);
  EXPECT_EQ(r.head.headLength, input.size());
}

// The scan state of a decided head must not leak into the next request's search.
TEST(ParseHeadTest, PipelinedHeadsShareOneScanState) {
  std::string_view in =
      "GET /1 HTTP/1.1\r\nHost: a\r\nX-Long: 0123456789012345678901234567890123456789\r\n\r\n"
      "GET /2 HTTP/1.0\r\n\r\nGE";
  HeadScan scan;
  // The cut after 60 bytes falls inside the X-Long value, which runs from byte 34 to byte 74. The
  // second head is only 19 bytes long, so a position of 60 left over from the first would lie far
  // beyond its end.
  HeadResult r = parseHead(in.substr(0, 60), scan, kHeadLimit);
  ASSERT_EQ(r.status, HeadStatus::Incomplete);
  for (std::string_view path : {"/1", "/2"}) {
    // The first round resumes from the 60 bytes already searched; the second starts on a new head
    // with the same scan, which the test itself never resets.
    r = parseHead(in, scan, kHeadLimit);
    ASSERT_EQ(r.status, HeadStatus::Complete);
    EXPECT_EQ(r.head.path, path);
    // Moves the view to the byte after the decided head, which is where the parser has to count
    // from next.
    in.remove_prefix(r.head.headLength);
  }
  EXPECT_EQ(parseHead(in, scan, kHeadLimit).status, HeadStatus::Incomplete);
  // Only the "GE" that is left has been counted: the position is relative to the current head and
  // does not add up over the connection.
  EXPECT_EQ(scan.scanned, 2u);
}

TEST(ParseHeadTest, ProductionLimitAcceptsItsLastByteAndRefusesOneMore) {
  const auto headOfSize = [](std::size_t size) {
    std::string head = "GET / HTTP/1.0\r\nX: ";
    // The start of the head takes 19 bytes and its end 4, so size - 23 bytes of value bring it to
    // exactly the size asked for. A size below 23 would wrap around, as the subtraction is
    // unsigned.
    head.append(size - head.size() - 4, 'v');
    return head.append("\r\n\r\n");
  };
  HeadScan scan;
  // The head is a temporary that is gone after this statement, so only the status may be read from
  // the result, none of its views. The same holds for the error below.
  EXPECT_EQ(parseHead(headOfSize(kHeadLimit), scan, kHeadLimit).status, HeadStatus::Complete);
  EXPECT_EQ(parseHead(headOfSize(kHeadLimit + 1), scan, kHeadLimit).error,
            EarlyError::HeadTooLarge);
}

TEST(EarlyErrorTest, RepliesAreExact) {
  // The part that is the same in every reply. There is no Content-Length, so the body ends where
  // the connection closes, as "Connection: close" announces.
  const std::string_view fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // Status line and body are listed apart because they can differ: an unsupported transfer
  // encoding answers "501 Not Implemented" with a body of other words.
  const struct {
    EarlyError error;
    std::string status;
    std::string body;
  } cases[] = {
      {EarlyError::HeadTooLarge, "431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {EarlyError::BadRequest, "400 Bad Request", "400 Bad Request"},
      {EarlyError::MissingHost, "400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {EarlyError::TooManyHosts, "400 Bad Request: too many Host headers",
       "400 Bad Request: too many Host headers"},
      {EarlyError::MalformedHost, "400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {EarlyError::InvalidHeaderName, "400 Bad Request: invalid header name",
       "400 Bad Request: invalid header name"},
      {EarlyError::InvalidHeaderValue, "400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {EarlyError::UnsupportedTransferEncoding, "501 Not Implemented",
       "Unsupported transfer encoding"},
      {EarlyError::UnsupportedVersion,
       "505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer has to survive, which shows that the reply is appended and does
    // not replace what is waiting there.
    std::string out = "kept";
    appendEarlyErrorReply(c.error, out);
    EXPECT_EQ(out, "keptHTTP/1.1 " + c.status + std::string(fields) + c.body);
  }
  std::string out;
  appendEarlyErrorReply(EarlyError::HeadTooLarge, out);
  // Adds up as 9 bytes for "HTTP/1.1 ", 35 for the status, 64 for the shared fields with their
  // line ends and 35 for the body.
  EXPECT_EQ(out.size(), 143u);
  out.clear();
  appendEarlyErrorReply(EarlyError::None, out);
  EXPECT_EQ(out, "");
}

TEST(EarlyErrorTest, HeadCutShortAtEndOfInput) {
  // Input that ends before the first byte of a head is no error. Together with the empty reply for
  // None just above, such an end is answered with nothing.
  EXPECT_EQ(earlyErrorAtEof(""), EarlyError::None);
  EXPECT_EQ(earlyErrorAtEof("G"), EarlyError::BadRequest);
  // Every line here is valid and finished, but the empty line that ends a head is lacking, so the
  // request still counts as cut short.
  EXPECT_EQ(earlyErrorAtEof("GET / HTTP/1.1\r\nHost: a\r\n"), EarlyError::BadRequest);
}

}  // namespace
}  // namespace heartbeat::http
