// The system's description of an error number, from the C library's table.
#include "base/errno_description.hpp"

#include <cctype>
#include <cstring>

namespace heartbeat {

std::string lowerCaseFirst(std::string_view description) {
  std::string text(description);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string errnoText(int err) {
  const char* description = strerrordesc_np(err);
  if (description == nullptr || *description == '\0') return "errno " + std::to_string(err);
  return lowerCaseFirst(description);
}

}  // namespace heartbeat
