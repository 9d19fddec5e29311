// Texts of a wall-clock second, made once a second a thread: Date, log time stamp, line prefix.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace heartbeat {

class SecondTexts {
 public:
  // "Wed, 01 May 2024 07:30:00 GMT": the IMF-fixdate form in UTC, 29 bytes.
  std::string_view imfFixdate() const { return {imf_, sizeof imf_}; }
  // "2024-05-01T09:30:00+02:00", or "...Z" at offset zero: RFC 3339 in local time, whole seconds.
  std::string_view rfc3339Local() const { return {rfc3339_, rfc3339Len_}; }
  // "2024/05/01 09:30:00": local date and time in front of the HTTP layer's own lines.
  static constexpr std::size_t kSlashedSize = 19;
  std::string_view slashedLocal() const { return {slashed_, kSlashedSize}; }

  // Formats `second`; called by the cache, and by tests for a fixed instant.
  void format(std::time_t second);
  std::time_t second() const { return second_; }

 private:
  std::time_t second_ = -1;
  char imf_[29] = {};
  char rfc3339_[25] = {};
  unsigned char rfc3339Len_ = 0;
  char slashed_[kSlashedSize] = {};
};

// The texts of `second` from this thread's cache, formatted afresh only when the second changed.
const SecondTexts& secondTexts(std::time_t second);

// The texts of the current wall-clock second.
const SecondTexts& currentSecondTexts();

}  // namespace heartbeat
