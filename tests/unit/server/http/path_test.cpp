// Path decoding, the clean-path test against cleaning itself, and escaping a path again.
#include "server/http/path.hpp"

#include <gtest/gtest.h>

namespace heartbeat::http {
namespace {

TEST(PathTest, CleansAndAgreesWithTheInPlaceTest) {
  struct Case {
    std::string_view escaped;
    std::string_view cleaned;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a", "/a"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//x", "/x"},
      {"//", "/"},
      {"/a//b///", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/./b/", "/a/b/"},
      {"/../", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/a./b..", "/a./b.."},  // a segment is a dot segment only when all of it is dots
      {"/a%20b", "/a b"},
      {"/a%2Fb", "/a/b"},     // an escaped slash is a slash once decoded
      {"/a/%2e%2E/b", "/b"},  // escaped dots are dots
      {"/x%2F%2Fy", "/x/y"},
      {"/100%", "/100%"},  // a lone "%" stands for itself
  };
  for (const Case& c : cases) {
    const std::string decoded = percentDecode(c.escaped);
    EXPECT_EQ(cleanPath(decoded), c.cleaned) << c.escaped;
    EXPECT_EQ(isCleanPath(c.escaped), decoded == c.cleaned) << c.escaped;
  }
}

TEST(PathTest, DecodesEscapesOfEitherCase) {
  EXPECT_EQ(percentDecode("%41%62%c3%A9%zz%4"), "Ab\xc3\xa9%zz%4");
  EXPECT_EQ(percentDecode("%g1%1g"), "%g1%1g");  // one hexadecimal digit of two is no escape
}

}  // namespace
}  // namespace heartbeat::http
