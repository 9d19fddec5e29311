// Plain lines: pair order and quoting, the omitted msg pair, and the time stamp's zone forms.
#include "logging/plain_form.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock_text.hpp"
#include "logging/format.hpp"

namespace heartbeat {
namespace {

std::string plainLine(LogLevel level, std::string_view message) {
  std::string line;
  appendPlainLine(line, level, "2024-05-01T09:30:00+02:00", message);
  return line;
}

TEST(PlainFormTest, Lines) {
  const struct {
    LogLevel level;
    std::string_view message;
    std::string_view line;
  } cases[] = {
      {kLevelInfo, "Received a heartbeat query from 127.0.0.1",
       "time=\"2024-05-01T09:30:00+02:00\" level=info msg=\"Received a heartbeat query from "
       "127.0.0.1\"\n"},
      {kLevelFatal, "", "time=\"2024-05-01T09:30:00+02:00\" level=fatal\n"},
      {kLevelWarning, "AZaz09-./@^_+",
       "time=\"2024-05-01T09:30:00+02:00\" level=warning msg=AZaz09-./@^_+\n"},
      {kLevelError, "a=b", "time=\"2024-05-01T09:30:00+02:00\" level=error msg=\"a=b\"\n"},
      {kLevelPanic, "ends in LF\n",
       "time=\"2024-05-01T09:30:00+02:00\" level=panic msg=\"ends in LF\\n\"\n"},
      {kLevelDebug, "caf\xc3\xa9",
       "time=\"2024-05-01T09:30:00+02:00\" level=debug msg=\"caf\xc3\xa9\"\n"},
      {kLevelTrace, "\x7f\xff",
       "time=\"2024-05-01T09:30:00+02:00\" level=trace msg=\"\\u007f\\xff\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainLine(c.level, c.message), c.line);
}

// Each byte on its own: the ASCII letters, digits and seven marks are bare, every other byte,
// the punctuation beside them in the code chart among them, makes a value quoted.
TEST(PlainFormTest, BareValuesHoldOnlyTheBareCharacters) {
  const std::string_view bare =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./@^_+";
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value(1, static_cast<char>(byte));
    EXPECT_EQ(isBareValue(value), bare.find(value) != std::string_view::npos) << "byte " << byte;
  }
}

// A message's first bytes known to need no look: the head is the leading bytes plain in quotes,
// and only when one of them is not bare; the line is the one made without it.
TEST(PlainFormTest, AKnownQuotedHeadTakesItsBytesWithoutALook) {
  static_assert(knownQuotedHead("Received a heartbeat query from ") == 32);
  static_assert(knownQuotedHead("a b\"c d") == 3);
  static_assert(knownQuotedHead("a\\b c") == 0);  // the bytes before the backslash are bare
  static_assert(knownQuotedHead("bare-text") == 0);
  static_assert(knownQuotedHead("tab\tx y") == 0);
  static_assert(knownQuotedHead("x=\x7f y") == 2);
  static_assert(knownQuotedHead("caf\xc3\xa9 au lait") == 0);
  static_assert(knownQuotedHead("") == 0);
  static_assert(knownQuotedHead("\"a b") == 0);  // the first byte needs a look
  static_assert(knownQuotedHead(" ab") == 3);    // the first byte is the one not bare

  const struct {
    std::string_view message;
    std::size_t quotedHead;
  } cases[] = {
      {"Received a heartbeat query from 127.0.0.1", 32},
      {"Received a heartbeat query from \"x\"\n", 32},  // escapes right after the head
      {"a b", 3},
      {"a bc\xc3\xa9", 4},
      {"x y\\z", 3},
  };
  for (const auto& c : cases) {
    std::string line;
    appendPlainLine(line, kLevelInfo, "2024-05-01T09:30:00+02:00", c.message, c.quotedHead);
    EXPECT_EQ(line, plainLine(kLevelInfo, c.message)) << c.message;
  }
}

TEST(PlainFormTest, QuotesFromPercentQAreEscapedAgain) {
  const std::string message = formatMessage("Unexpected remote address %s: %q",
                                            {"1.2.3.4", "address 1.2.3.4: missing \\ port"});
  EXPECT_EQ(plainLine(kLevelWarning, message),
            "time=\"2024-05-01T09:30:00+02:00\" level=warning msg=\"Unexpected remote address "
            "1.2.3.4: \\\"address 1.2.3.4: missing \\\\\\\\ port\\\"\"\n");
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(PlainFormTest, TimeStampZones) {
  constexpr std::time_t kInstant = 1714548600;  // 2024-05-01 07:30:00 UTC
  const struct {
    const char* zone;
    std::string_view stamp;
  } cases[] = {
      {"UTC0", "2024-05-01T07:30:00Z"},
      {"UTC-2", "2024-05-01T09:30:00+02:00"},
      {"UTC+5:30", "2024-05-01T02:00:00-05:30"},
      {"UTC+9", "2024-04-30T22:30:00-09:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    SecondTexts texts;
    texts.format(kInstant);
    EXPECT_EQ(texts.rfc3339Local(), c.stamp) << c.zone;
  }
}

}  // namespace
}  // namespace heartbeat
