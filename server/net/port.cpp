// Reading a listen address's port: a decimal number, or a name from the services database.
#include "server/net/port.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "server/net/host_port.hpp"

namespace heartbeat::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::uint16_t> lookUpService(std::string_view address, std::string_view port) {
  const std::string name(port);
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // A name with a NUL byte in it would be looked up cut short; no service has such a name.
  if (name.find('\0') != std::string::npos ||
      getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return std::unexpected(addressError(address, "unknown port"));
  }
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

}  // namespace

Result<std::uint16_t> parsePort(std::string_view address, std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool numeric =
      port.empty() || (!digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit));
  if (!numeric) return lookUpService(address, port);

  // Stops counting once past the largest port, so long digit strings cannot overflow.
  std::uint32_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) break;
  }
  if (value > 65535 || (negative && value != 0))
    return std::unexpected(addressError(address, "invalid port"));
  return static_cast<std::uint16_t>(value);
}

}  // namespace heartbeat::net
