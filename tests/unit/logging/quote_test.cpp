// Quoting: each row of the escape table, invalid UTF-8 forms, and the printable table's edges.
#include "logging/quote.hpp"

#include <gtest/gtest.h>

namespace heartbeat {
namespace {

TEST(QuoteTest, EscapesByTheTable) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text 127.0.0.1", R"("plain text 127.0.0.1")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // U+00E9 printable, bare
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // U+20AC, U+1F600
      {"\xc2\x80\xc2\xa0\xc2\xad", R"("\u0080\u00a0\u00ad")"},
      {"\xe2\x80\xa8\xe3\x80\x80", R"("\u2028\u3000")"},  // line separator, ideographic space
      {"\xef\xbf\xbf", R"("\uffff")"},          // the highest code point of the short escape
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // U+E0001 is a format character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned, highest code point
      {"\xff\xfe", R"("\xff\xfe")"},
      // The first and last lead byte of each length, and the second byte's bounds after each.
      {"\xc2\x80\xdf\xbf", "\"\\u0080\xdf\xbf\""},                   // U+0080, U+07FF (printable)
      {"\xe0\xa0\x80\xef\xbf\xbd", "\"\xe0\xa0\x80\xef\xbf\xbd\""},  // U+0800, U+FFFD
      {"\xed\x9f\xbf", R"("\ud7ff")"},                // the last before the surrogates
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},   // U+10000
      {"\xc3(\xc3\xc0", R"("\xc3(\xc3\xc0")"},        // second bytes below and above the range
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},  // above U+10FFFF by its lead byte
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated at the end
      {"\xe2\x82x\xc3", R"("\xe2\x82x\xc3")"},        // truncated before ASCII
      {"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},          // a stray continuation byte alone
      {std::string_view("viewed in part", 6), R"("viewed")"},  // nothing past the view is read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << "text: " << quote(c.text);
  }
}

// Plain ASCII is passed over eight bytes at a time: each byte that needs a look, at each place of
// the first word, in the second and in the bytes after the last whole word.
TEST(QuoteTest, EscapesAtEveryPlaceOfAWord) {
  const struct {
    std::string_view byte;
    std::string_view quoted;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\x1f", R"(\x1f)"},
      {"\x7f", R"(\u007f)"},
      {std::string_view("\0", 1), R"(\x00)"},
      {"\n", R"(\n)"},
      {"\xff", R"(\xff)"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(17 - at, 'b');
      EXPECT_EQ(quote(before + std::string(c.byte) + after),
                "\"" + before + std::string(c.quoted) + after + "\"")
          << "byte " << quote(c.byte) << " at " << at;
    }
  }
}

TEST(QuoteTest, AppendKeepsWhatIsThere) {
  std::string out = "msg=";
  appendQuoted(out, "a\"b");
  EXPECT_EQ(out, R"(msg="a\"b")");
}

TEST(QuoteTest, PrintableTableEdges) {
  const struct {
    char32_t codePoint;
    bool printable;
  } cases[] = {
      {0x1F, false},   {0x20, true},     {0x7E, true},     {0x7F, false},     {0xA0, false},
      {0xA1, true},    {0xAC, true},     {0xAD, false},    {0xAE, true},      {0x377, true},
      {0x378, false},  {0x38C, true},    {0x38D, false},   {0x2028, false},   {0x3000, false},
      {0x4E00, true},  {0xD800, false},  {0xFFFD, true},   {0xFFFF, false},   {0x1F600, true},
      {0x2FA1D, true}, {0x2FA1E, false}, {0x30000, true},  {0x3134A, true},   {0x3134B, false},
      {0xE0100, true}, {0xE01EF, true},  {0xE01F0, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintable(c.codePoint), c.printable)
        << std::hex << "U+" << static_cast<std::uint32_t>(c.codePoint);
  }
}

}  // namespace
}  // namespace heartbeat
