// Texts of a wall-clock second: the HTTP Date in UTC, and the local forms for the log lines.
#include "base/clock_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

namespace heartbeat {
namespace {

class ClockTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz == nullptr ? std::string() : tz;
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static SecondTexts at(std::time_t second, const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    SecondTexts texts;
    texts.format(second);
    return texts;
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

constexpr std::time_t kMay1st = 1714548600;  // 2024-05-01 07:30:00 UTC, a Wednesday

TEST_F(ClockTextTest, DateIsImfFixdateInUtcWhateverTheLocalZone) {
  EXPECT_EQ(at(kMay1st, "UTC-2").imfFixdate(), "Wed, 01 May 2024 07:30:00 GMT");
  EXPECT_EQ(at(0, "UTC+5").imfFixdate(), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(ClockTextTest, LocalFormsFollowTheZone) {
  const SecondTexts ahead = at(kMay1st, "UTC-2");
  EXPECT_EQ(ahead.rfc3339Local(), "2024-05-01T09:30:00+02:00");
  EXPECT_EQ(ahead.slashedLocal(), "2024/05/01 09:30:00");
  EXPECT_EQ(at(kMay1st, "UTC0").rfc3339Local(), "2024-05-01T07:30:00Z");
  EXPECT_EQ(at(kMay1st, "UTC+5:30").rfc3339Local(), "2024-05-01T02:00:00-05:30");
  // Zones given with seconds: only a zero offset is Z, the seconds beyond the minutes left out.
  const struct {
    const char* zone;
    std::string_view rfc3339;
  } secondsOffsets[] = {
      {"XST-0:00:30", "2024-05-01T07:30:30+00:00"},
      {"XST+0:00:30", "2024-05-01T07:29:30-00:00"},
      {"XST-5:30:30", "2024-05-01T13:00:30+05:30"},
      {"XST+5:30:30", "2024-05-01T01:59:30-05:30"},
  };
  for (const auto& [zone, rfc3339] : secondsOffsets) {
    EXPECT_EQ(at(kMay1st, zone).rfc3339Local(), rfc3339) << zone;
  }
}

TEST_F(ClockTextTest, CurrentTextsAreThoseOfTheWallClocksSecond) {
  const auto wallSecond = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  const std::time_t before = wallSecond();
  // Copied at once: every call returns the thread's one cache.
  const std::string current(currentSecondTexts().imfFixdate());
  const std::time_t after = wallSecond();
  EXPECT_TRUE(current == secondTexts(before).imfFixdate() ||
              current == secondTexts(after).imfFixdate())
      << current;
}

// A thread's cache holds no second until its first look-up, not even the epoch's first.
TEST_F(ClockTextTest, FirstLookUpOfAThreadFormatsEvenTheEpochsFirstSecond) {
  std::string date;
  std::thread([&date] { date = secondTexts(0).imfFixdate(); }).join();
  EXPECT_EQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace heartbeat
