// Response heads: status lines, the order of fields and the Content-Length rules.
#include "server/http/response.hpp"

#include <gtest/gtest.h>

#include "tests/session/mask_date.hpp"

namespace heartbeat::http {
namespace {

using testing::maskDate;

std::string written(const Response& response) {
  std::string out = "kept|";
  appendResponse(out, response);
  return maskDate(out);
}

TEST(ResponseTest, HandlerNoContentIsStatusLineDateAndNothingElse) {
  EXPECT_EQ(written({.status = 204}), "kept|HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(written({.status = 204, .http10 = true, .connection = ConnectionField::KeepAlive}),
            "kept|HTTP/1.0 204 No Content\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(written({.status = 204, .connection = ConnectionField::Close}),
            "kept|HTTP/1.1 204 No Content\r\nDate: <date>\r\nConnection: close\r\n\r\n");
}

TEST(ResponseTest, SetFieldsComeSortedBeforeTheLayersOwn) {
  const Field fields[] = {{"X-Content-Type-Options", "nosniff"},
                          {"Location", "/b"},
                          {"Content-Type", "text/plain; charset=utf-8"}};
  EXPECT_EQ(written({.status = 404,
                     .connection = ConnectionField::Close,
                     .fields = fields,
                     .body = "gone\n"}),
            "kept|HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Location: /b\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\ngone\n");
}

TEST(ResponseTest, ContentLengthOnlyWhereABodyMayFollow) {
  const Field framing[] = {
      {"Transfer-Encoding", "chunked"}, {"content-length", "9"}, {"Location", "/"}};
  struct Case {
    Response response;
    std::string_view expected;
  };
  const Case cases[] = {
      {{.status = 200}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {{.status = 417, .headRequest = true, .connection = ConnectionField::Close},
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
      {{.status = 301, .headRequest = true, .body = "dropped"},
       "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\n\r\n"},
      {{.status = 204, .body = "dropped"}, "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {{.status = 100}, "HTTP/1.1 100 \r\nDate: <date>\r\n\r\n"},
      {{.status = 304, .body = "dropped"}, "HTTP/1.1 304 \r\nDate: <date>\r\n\r\n"},
      // A 204 loses the framing fields a handler set on it.
      {{.status = 204, .fields = framing},
       "HTTP/1.1 204 No Content\r\nLocation: /\r\nDate: <date>\r\n\r\n"},
      {{.status = 505, .http10 = true},
       "HTTP/1.0 505 HTTP Version Not Supported\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendResponse(out, c.response);
    EXPECT_EQ(maskDate(out), c.expected);
  }
}

TEST(ResponseTest, ReasonPhrases) {
  EXPECT_EQ(reasonPhrase(301), "Moved Permanently");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reasonPhrase(501), "Not Implemented");
  EXPECT_EQ(reasonPhrase(299), "");
}

}  // namespace
}  // namespace heartbeat::http
