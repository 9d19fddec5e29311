// The system's description of an error number, from the C library's table.
#include "base/errno_description.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace heartbeat {
namespace {

// The cast to unsigned char keeps a negative char from reaching std::tolower, where it would be
// undefined.
char lowerCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::string lowerCaseFirst(std::string_view description) {
  std::string text(description);
  if (!text.empty()) text[0] = lowerCase(text[0]);
  return text;
}

std::string errnoText(int err) { return std::string(fixedErrnoText(err).view()); }

ErrnoText fixedErrnoText(int err) {
  ErrnoText text;
  const char* description = strerrordesc_np(err);
  if (description == nullptr || *description == '\0') {
    text.put("errno ");
    if (err < 0) text.put("-");
    const auto value = static_cast<std::uint64_t>(err);
    // Negating in unsigned arithmetic cannot overflow, even for INT_MIN: -5 converts to 2^64 - 5,
    // and 0 minus that wraps to 5.
    text.putDecimal(err < 0 ? 0 - value : value);
    return text;
  }
  // put does not check its room, so the cut must come first.
  text.put(std::string_view(description).substr(0, kErrnoTextMax));
  text.bytes[0] = lowerCase(text.bytes[0]);
  return text;
}

}  // namespace heartbeat
