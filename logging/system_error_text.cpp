// Error number descriptions from the C library's table.
#include "logging/system_error_text.hpp"

#include <string.h>

#include <cctype>

namespace heartbeat {

std::string systemErrorText(int errorNumber) {
  const char* description = strerrordesc_np(errorNumber);
  if (description == nullptr) return "errno " + std::to_string(errorNumber);
  std::string text(description);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace heartbeat
