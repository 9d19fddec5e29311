// The system's description of an error number, from the C library's table.
#include "base/errno_description.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/decimal.hpp"

namespace heartbeat {
namespace {

char lowerCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::string lowerCaseFirst(std::string_view description) {
  std::string text(description);
  if (!text.empty()) text[0] = lowerCase(text[0]);
  return text;
}

std::string errnoText(int err) {
  char text[kErrnoTextMax];
  return std::string(errnoText(err, text));
}

std::string_view errnoText(int err, char (&out)[kErrnoTextMax]) {
  const char* description = strerrordesc_np(err);
  if (description == nullptr || *description == '\0') {
    constexpr std::string_view kNumbered = "errno ";
    char* end = std::copy(kNumbered.begin(), kNumbered.end(), out);
    if (err < 0) *end++ = '-';
    const auto value = static_cast<std::uint64_t>(err);
    end = putDecimal(end, err < 0 ? 0 - value : value);
    return {out, static_cast<std::size_t>(end - out)};
  }
  const std::size_t length = std::min(std::strlen(description), sizeof out);
  std::memcpy(out, description, length);
  out[0] = lowerCase(out[0]);
  return {out, length};
}

}  // namespace heartbeat
