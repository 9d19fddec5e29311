// System error texts: the standard description of an errno in lower case, and the error of a failed call.
#include "server/net/errno_text.hpp"

#include <cctype>
#include <cstring>

namespace heartbeat::net {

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

Error syscallError(std::string_view call, int err) {
  std::string text(call);
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), err);
}

}  // namespace heartbeat::net
