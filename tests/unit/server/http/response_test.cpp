// Response heads: status lines, the order of fields and the Content-Length rules.
#include "server/http/response.hpp"

#include <gtest/gtest.h>

#include "tests/session/mask_date.hpp"

namespace heartbeat::http {
namespace {

using testing::maskDate;

// Writes response heads with appendResponse and compares them byte for byte once the date is
// masked. This helper puts "kept|" in front, so its callers also see that text already in the
// buffer stays. The tests cover the fields a plain 204 has, then where a handler's own fields go,
// and last which statuses and requests get a Content-Length or a body.
std::string written(const Response& response) {
  std::string out = "kept|";
  appendResponse(out, response);
  return maskDate(out);
}

TEST(ResponseTest, HandlerNoContentIsStatusLineDateAndNothingElse) {
  // No Content-Length appears, not even one of 0, and with the default connection setting there is
  // no Connection field either.
  EXPECT_EQ(written({.status = 204}), "kept|HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  // The version in the status line and the Connection field are set independently; http10 alone
  // does not write "keep-alive".
  EXPECT_EQ(written({.status = 204, .http10 = true, .connection = ConnectionField::KeepAlive}),
            "kept|HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(written({.status = 204, .connection = ConnectionField::Close}),
            "kept|HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n");
}

TEST(ResponseTest, SetFieldsComeSortedBeforeTheLayersOwn) {
  // Listed in reverse order of name, so writing them as they come would fail.
  const Field fields[] = {{"X-Content-Type-Options", "nosniff"},
                          {"Location", "/b"},
                          {"Content-Type", "text/plain; charset=utf-8"}};
  // Date, Content-Length and Connection follow the handler's fields in that order and take no part
  // in the sorting. The length of 5 is "gone" and its line feed.
  EXPECT_EQ(written({.status = 404,
                     .connection = ConnectionField::Close,
                     .fields = fields,
                     .body = "gone\n"}),
            "kept|HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Location: /b\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\ngone\n");
  // Fields of one name keep the order they were set in.
  const Field same[] = {{"X-B", "1"}, {"A", "a"}, {"X-B", "2"}, {"X-B", "3"}};
  EXPECT_EQ(written({.status = 204, .fields = same}),
            "kept|HTTP/1.1 204 No Content\r\nA: a\r\nX-B: 1\r\nX-B: 2\r\nX-B: 3\r\n"
            "Date: <date>\r\n\r\n");
  // Past Response::kMaxFields, the fields set later are left out.
  const Field many[] = {{"F1", ""}, {"F2", ""}, {"F3", ""}, {"F4", ""}, {"F5", ""},
                        {"F6", ""}, {"F7", ""}, {"F8", ""}, {"A9", ""}};
  // The ninth field, A9, would come first by name. Its absence shows that the limit goes by the
  // order of setting and is applied before the sorting.
  EXPECT_EQ(written({.status = 204, .fields = many}),
            "kept|HTTP/1.1 204 No Content\r\nF1: \r\nF2: \r\nF3: \r\nF4: \r\nF5: \r\nF6: \r\n"
            "F7: \r\nF8: \r\nDate: <date>\r\n\r\n");
}

TEST(ResponseTest, ContentLengthOnlyWhereABodyMayFollow) {
  // The framing names come in different letter case, one of them twice, with Location in between.
  // Dropping them must therefore ignore case, go on after the first match and keep the field that
  // is not about framing.
  const Field framing[] = {{"Transfer-Encoding", "chunked"},
                           {"content-length", "9"},
                           {"Location", "/"},
                           {"TRANSFER-ENCODING", "chunked"}};
  struct Case {
    Response response;
    std::string_view expected;
  };
  // A 200 or 299 without a body says "Content-Length: 0", while a HEAD request and the statuses
  // 100, 204 and 304 get no length, and a body set on them is dropped. A status without a known
  // phrase, such as 299, still has the space after its number, which the status line's grammar
  // requires.
  const Case cases[] = {
      {{.status = 200}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {{.status = 417, .headRequest = true, .connection = ConnectionField::Close},
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
      {{.status = 301, .headRequest = true, .body = "dropped"},
       "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\n\r\n"},
      {{.status = 204, .body = "dropped"}, "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {{.status = 100}, "HTTP/1.1 100 \r\nDate: <date>\r\n\r\n"},
      {{.status = 304, .body = "dropped"}, "HTTP/1.1 304 \r\nDate: <date>\r\n\r\n"},
      {{.status = 299, .http10 = true},
       "HTTP/1.0 299 \r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      // A 204 loses the framing fields a handler set on it.
      {{.status = 204, .fields = framing},
       "HTTP/1.1 204 No Content\r\nLocation: /\r\nDate: <date>\r\n\r\n"},
      {{.status = 505, .http10 = true},
       "HTTP/1.0 505 HTTP Version Not Supported\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {{.status = 431, .headRequest = true},
       "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: <date>\r\n\r\n"},
      {{.status = 501, .http10 = true, .headRequest = true},
       "HTTP/1.0 501 Not Implemented\r\nDate: <date>\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Starts empty, unlike the helper above, so the expected texts begin directly with the status
    // line.
    std::string out;
    appendResponse(out, c.response);
    EXPECT_EQ(maskDate(out), c.expected);
  }
}

}  // namespace
}  // namespace heartbeat::http
