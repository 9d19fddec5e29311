// Message formatting: each conversion, the odd formats, and errorf's cause.
#include "logging/format.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace heartbeat {
namespace {

// A bool or a character never turns into a number silently: passing one does not compile.
template <class... T>
constexpr bool kNoneIsAnArgument = (!std::is_constructible_v<FormatArg, T> && ...);
static_assert(kNoneIsAnArgument<bool, char, signed char, unsigned char, char8_t, char16_t, char32_t,
                                wchar_t>);
// The ban above must not cost the other integer types, narrow or wide, their conversion.
static_assert(std::is_constructible_v<FormatArg, short> &&
              std::is_constructible_v<FormatArg, unsigned long long>);

TEST(FormatTest, Conversions) {
  const std::string owned = "owned";
  const Error error("bind: address already in use");
  EXPECT_EQ(formatMessage("Received a heartbeat query from %s", {"127.0.0.1"}),
            "Received a heartbeat query from 127.0.0.1");
  EXPECT_EQ(formatMessage("%s|%s|%s", {std::string_view("view"), owned, "literal"}),
            "view|owned|literal");
  EXPECT_EQ(formatMessage("on addr %q", {"localhost:9000"}), R"(on addr "localhost:9000")");
  // The quote, the backslash and the newline each come out as two characters, a backslash and a
  // letter or sign; the raw string shows them as they are in the output.
  EXPECT_EQ(formatMessage("%q", {"a\"b\\c\n"}), R"("a\"b\\c\n")");
  EXPECT_EQ(formatMessage("%v %s %q", {error, error, error}),
            "bind: address already in use bind: address already in use "
            "\"bind: address already in use\"");
  // %q puts quotes around a number's digits too, while %v writes them bare.
  EXPECT_EQ(formatMessage("%d %d %v %q", {0, -42, 7u, 9L}), "0 -42 7 \"9\"");
  // The two ends need different signedness: the largest unsigned value does not fit a signed
  // 64-bit integer, and the smallest signed one has no positive counterpart there.
  EXPECT_EQ(formatMessage("%d %d", {std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max()}),
            "-9223372036854775808 18446744073709551615");
  // %% uses up no argument, so the error is still there for %w.
  EXPECT_EQ(formatMessage("100%% %w", {error}), "100% bind: address already in use");
}

TEST(FormatTest, OddFormatsAreCopied) {
  EXPECT_EQ(formatMessage("", {"unused"}), "");
  EXPECT_EQ(formatMessage("no conversions", {"unused"}), "no conversions");
  EXPECT_EQ(formatMessage("%s and %s", {"one"}), "one and %s");  // missing argument
  // An unknown conversion is copied without using up an argument: "arg" goes to the %s behind it.
  EXPECT_EQ(formatMessage("%x %s", {"arg"}), "%x arg");          // unknown conversion
  EXPECT_EQ(formatMessage("ends in %", {}), "ends in %");
  // The view ends after the '%', with the 's' still next in memory: reading past the end would
  // give "ends in arg".
  EXPECT_EQ(formatMessage(std::string_view("ends in %s", 9), {"arg"}), "ends in %");  // a view
  // Inserted text is never read as a format.
  EXPECT_EQ(formatMessage("%s %s", {"%s%d%%", "next"}), "%s%d%% next");
}

// Starts from an empty text, so that the result is just what appendFormatted adds.
std::string appended(FormatText format, std::initializer_list<FormatArg> args) {
  std::string out;
  appendFormatted(out, format, args);
  return out;
}

// A format whose one conversion is a %s is put together from its parts; the formats just outside
// that form go the general way.
TEST(FormatTest, ALoneStringConversionAndTheFormsBesideIt) {
  // In "%%s" the characters "%s" begin at index 1, yet the '%' there belongs to the escape and the
  // 's' is plain text: taking it for a conversion would insert "arg". With no argument the lone %s
  // stays as written, and with two the second is ignored.
  const std::pair<std::string, std::string_view> cases[] = {
      {appended("Received a heartbeat query from %s", {"127.0.0.1"}),
       "Received a heartbeat query from 127.0.0.1"},
      {appended("%s", {"tail"}), "tail"},
      {appended("[%s] after", {"x"}), "[x] after"},
      {appended("%s", {-42}), "-42"},
      {appended("%s", {"one", "two"}), "one"},
      {appended("%s", {}), "%s"},
      {appended("%s and %s", {"one", "two"}), "one and two"},
      {appended("%%s", {"arg"}), "%s"},
      {appended("%s 100%%", {"x"}), "x 100%"},
      {appended("ends in %", {"x"}), "ends in %"},
      {appended("%q", {"a b"}), "\"a b\""},
      {appended("no conversion", {"x"}), "no conversion"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(FormatTest, AppendKeepsWhatIsThere) {
  std::string out = "head ";
  appendFormatted(out, "%s", {"tail"});
  EXPECT_EQ(out, "head tail");
}

TEST(FormatTest, ErrorfAttachesTheFirstWrappedErrorAsCause) {
  const Error inner("listen tcp 127.0.0.1:9000: bind: address already in use", EADDRINUSE);
  // The wrapped error is the second argument: the cause follows the %w, not the place in the list.
  const Error outer = errorf("failed to setup listener on addr %q: %w", {"localhost:9000", inner});
  EXPECT_EQ(outer.text(),
            "failed to setup listener on addr \"localhost:9000\": listen tcp 127.0.0.1:9000: bind: "
            "address already in use");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  // No errno is passed to errorf; the outer error reports the one its cause was made with.
  EXPECT_EQ(outer.sysErrno(), EADDRINUSE);

  const Error other("second");
  // Both texts are inserted, but an error has a single cause, and the first %w decides it.
  const Error twoWrapped = errorf("%w; %w", {inner, other});
  ASSERT_NE(twoWrapped.cause(), nullptr);
  EXPECT_EQ(twoWrapped.cause()->text(), inner.text());

  // %s and %v insert an error's text without making it the cause.
  const Error plain = errorf("lookup %s: %s %v", {"example", "no such host", inner});
  EXPECT_EQ(plain.text(), "lookup example: no such host " + inner.text());
  EXPECT_EQ(plain.cause(), nullptr);
  // The inserted error carries EADDRINUSE, but without a %w its number is not taken over either.
  EXPECT_EQ(plain.sysErrno(), 0);
}

}  // namespace
}  // namespace heartbeat
