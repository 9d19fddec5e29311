// Formatting of wall-clock seconds and the per-thread cache that keeps the current one.
#include "base/clock_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/decimal.hpp"

namespace heartbeat {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "2024-05-01T09:30:00" with '-' and 'T', "2024/05/01 09:30:00" with '/' and ' '.
char* putDateTime(char* out, const std::tm& time, char dateSeparator, char beforeTime) {
  out = putDecimal(out, time.tm_year + 1900L, 4);
  *out++ = dateSeparator;
  out = putDecimal(out, time.tm_mon + 1, 2);
  *out++ = dateSeparator;
  out = putDecimal(out, time.tm_mday, 2);
  *out++ = beforeTime;
  out = putDecimal(out, time.tm_hour, 2);
  *out++ = ':';
  out = putDecimal(out, time.tm_min, 2);
  *out++ = ':';
  return putDecimal(out, time.tm_sec, 2);
}

}  // namespace

void SecondTexts::format(std::time_t second) {
  second_ = second;
  std::tm utc{};
  gmtime_r(&second, &utc);
  char* p = imf_;
  for (const char* c = kWeekdays[utc.tm_wday]; *c != 0; ++c) *p++ = *c;
  *p++ = ',';
  *p++ = ' ';
  p = putDecimal(p, utc.tm_mday, 2);
  *p++ = ' ';
  for (const char* c = kMonths[utc.tm_mon]; *c != 0; ++c) *p++ = *c;
  *p++ = ' ';
  p = putDecimal(p, utc.tm_year + 1900L, 4);
  *p++ = ' ';
  p = putDecimal(p, utc.tm_hour, 2);
  *p++ = ':';
  p = putDecimal(p, utc.tm_min, 2);
  *p++ = ':';
  p = putDecimal(p, utc.tm_sec, 2);
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p = 'T';

  std::tm local{};
  localtime_r(&second, &local);
  p = putDateTime(rfc3339_, local, '-', 'T');
  // Only an offset of zero is "Z": one of a few seconds (a zone given with seconds) still shows
  // its sign, with the seconds beyond its whole minutes left out.
  if (local.tm_gmtoff == 0) {
    *p++ = 'Z';
  } else {
    *p++ = local.tm_gmtoff < 0 ? '-' : '+';
    const long offsetMinutes = std::labs(local.tm_gmtoff) / 60;
    p = putDecimal(p, offsetMinutes / 60, 2);
    *p++ = ':';
    p = putDecimal(p, offsetMinutes % 60, 2);
  }
  rfc3339Len_ = static_cast<unsigned char>(p - rfc3339_);

  putDateTime(slashed_, local, '/', ' ');
}

const SecondTexts& secondTexts(std::time_t second) {
  thread_local SecondTexts cache;
  if (cache.second() != second) cache.format(second);
  return cache;
}

const SecondTexts& currentSecondTexts() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return secondTexts(now.tv_sec);
}

}  // namespace heartbeat
