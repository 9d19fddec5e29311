// Test helper: replaces every Date value in response bytes by a fixed mark, so replies compare
// exactly.
#pragma once

#include <string>
#include <string_view>

namespace heartbeat::http::testing {

// "Date: Wed, 01 May 2024 07:30:00 GMT\r\n" becomes "Date: <date>\r\n"; a malformed value stays.
inline std::string maskDate(std::string_view bytes) {
  constexpr std::string_view kField = "\r\nDate: ";
  constexpr std::size_t kDateSize = 29;
  std::string masked(bytes);
  for (std::size_t at = masked.find(kField); at != std::string::npos;
       at = masked.find(kField, at + 1)) {
    const std::size_t value = at + kField.size();
    if (masked.compare(value + kDateSize - 4, 6, " GMT\r\n") != 0) continue;
    masked.replace(value, kDateSize, "<date>");
  }
  return masked;
}

}  // namespace heartbeat::http::testing
