// A redirect's 301 from its compact target, byte for byte, whole and in pieces of every size.
#include "server/http/redirect_reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "server/http/session.hpp"
#include "tests/session/mask_date.hpp"

namespace heartbeat::http {
namespace {

using testing::maskDate;
using namespace std::literals;

// A target whose path is all of `path`, between `prefix` and `rest` (the "?" and query).
RedirectTarget targetOf(std::string_view prefix, std::string_view path, std::string_view rest) {
  RedirectTarget t;
  t.text = std::string(prefix) + std::string(path) + std::string(rest);
  t.pathBegin = prefix.size();
  t.pathEnd = prefix.size() + path.size();
  return t;
}

// What one reply looked like from the caller's side: all its bytes joined, plus the figures that
// show how it was cut up.
struct Piece {
  std::string out;
  std::size_t largest = 0;  // the most bytes one call appended
  int calls = 0;
};

// Drives a reply in the order it needs: build it from the target, frame it once with the response
// settings, then call appendSome until it returns true.
Piece inPieces(const RedirectTarget& target, const Response& base, bool isGet, std::size_t budget) {
  RedirectReply reply(target);
  reply.frame(base, isGet);
  Piece piece;
  for (bool done = false; !done;) {
    const std::size_t before = piece.out.size();
    done = reply.appendSome(piece.out, budget);
    // The output keeps growing over the calls, so the size of a piece is the difference to the
    // size before it.
    piece.largest = std::max(piece.largest, piece.out.size() - before);
    // This holds for the last call too: appendSome has to return true along with the bytes that
    // finish the reply, not in an extra call that adds nothing.
    EXPECT_GT(piece.out.size(), before) << "every call gets on";
    ++piece.calls;
  }
  return piece;
}

TEST(RedirectReplyTest, SameBytesWholeAndInPiecesOfEverySize) {
  struct Case {
    const char* name;
    RedirectTarget target;
    bool isGet;
    Response base;
    std::string_view expected;
  };
  // The first three rows set the framing rules. GET has a Content-Type, a length and a body; HEAD
  // keeps the Content-Type but has neither length nor body; other methods get "Content-Length: 0"
  // and no Content-Type. The length counts the escaped body: 35 fixed bytes around the link plus 2
  // for "/b" make 37.
  const Case cases[] = {
      {"GET",
       targetOf("", "/b", ""),
       true,
       {},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /b\r\nDate: <date>\r\nContent-Length: 37\r\n\r\n"
       "<a href=\"/b\">Moved Permanently</a>.\n\n"},
      {"HEAD",
       targetOf("", "/b", ""),
       false,
       {.headRequest = true},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /b\r\nDate: <date>\r\n\r\n"},
      {"other methods at 1.0",
       targetOf("", "/b", ""),
       false,
       {.http10 = true, .connection = ConnectionField::KeepAlive},
       "HTTP/1.0 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\n\r\n"},
      // Location writes high bytes as lower-case escapes; the body escapes HTML's five.
      {"the query as sent",
       targetOf("", "/\xc3", "?q=\xc3\xa9&<'\">"),
       true,
       {.connection = ConnectionField::Close},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /%C3?q=%c3%a9&<'\">\r\nDate: <date>\r\nContent-Length: 67\r\n"
       "Connection: close\r\n\r\n"
       "<a href=\"/%C3?q=\xc3\xa9&amp;&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n"},
      {"the lowest high byte",
       targetOf("", "/b", "?~\x80"),
       false,
       {.headRequest = true},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /b?~%80\r\nDate: <date>\r\n\r\n"},
      // The path is escaped as a URL path, in Location and body alike.
      {"what a path cannot carry",
       targetOf("", "/a b/?#%\"<>\x7f\x01\0\xc3\xa9/-._~!$&'()*+,;=:@"sv, ""),
       false,
       {.headRequest = true},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /a%20b/%3F%23%25%22%3C%3E%7F%01%00%C3%A9/-._~!$&'()*+,;=:@\r\nDate: <date>\r\n\r\n"},
      {"path bytes in the body",
       targetOf("http://h\xc3\xa9", "/&'\xff", "?'"),
       true,
       {},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: http://h%c3%a9/&'%FF?'\r\nDate: <date>\r\nContent-Length: 65\r\n\r\n"
       "<a href=\"http://h\xc3\xa9/&amp;&#39;%FF?&#39;\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    // The date is masked in the joined output, so it does not matter where a piece ended, and
    // replies written in different seconds still compare equal.
    EXPECT_EQ(maskDate(inPieces(c.target, c.base, c.isGet, SIZE_MAX).out), c.expected) << c.name;
    // Starting at 1 forces the smallest steps, where a piece can be smaller than a single escape
    // such as "%C3" or "&amp;".
    for (std::size_t budget = 1; budget <= c.expected.size(); ++budget) {
      EXPECT_EQ(maskDate(inPieces(c.target, c.base, c.isGet, budget).out), c.expected)
          << c.name << ", pieces of " << budget;
    }
  }
}

TEST(RedirectReplyTest, ALongTargetGoesOutInPiecesOfTheBudget) {
  // Every path byte becomes three, and the path is written both in Location and in the body, so
  // the reply comes to about six million bytes.
  const std::size_t size = 1'000'000;
  const std::string escaped = [&] {
    std::string e;
    for (std::size_t i = 0; i < size; ++i) e += "%FF";
    return e;
  }();
  const Piece piece =
      inPieces(targetOf("", "/" + std::string(size, '\xff'), ""), {}, true, Session::kReplyPiece);
  // The length of this body stands in the head, so the reply has to know the escaped size before
  // it writes any of the body.
  const std::string body = "<a href=\"/" + escaped + "\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(maskDate(piece.out),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /" +
                escaped + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  // A piece goes beyond its budget by one byte's escape at most, or a part of the head.
  constexpr std::size_t kMostPiece = Session::kReplyPiece + 256;
  // A reply that built the whole Location or body in one call would exceed this by far.
  EXPECT_LE(piece.largest, kMostPiece);
  // The lower bound matching the check above: if no piece is larger than kMostPiece, the total
  // divided by it is the fewest calls possible.
  EXPECT_GE(piece.calls, static_cast<int>(piece.out.size() / kMostPiece));
}

}  // namespace
}  // namespace heartbeat::http
