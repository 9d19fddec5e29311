// Splitting "host:port" and "[host]:port" texts into their host and port.
#include "server/net/host_port.hpp"

#include <string>

namespace heartbeat::net {
namespace {

// Cuts the text at its last colon, then checks the host before it: a host in brackets may hold
// colons, a bare one may not. Stray brackets are looked for last, in host and port alike. Nothing
// is copied, so the caller's text must outlive the result.
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

Error addressError(std::string_view address, std::string_view reason) {
  if (address.empty()) return Error(std::string(reason));
  std::string text = "address ";
  text += address;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

Result<HostPort> splitHostPort(std::string_view address) {
  const auto fail = [address](std::string_view reason) {
    return std::unexpected(addressError(address, reason));
  };

  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail(kMissingPort);

  std::string_view host;
  // Where a '[' or a ']' stops being allowed.
  std::size_t openBracketFrom = 0;
  std::size_t closeBracketFrom = 0;
  // The colon found above proves the text is not empty, which front() needs.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many, while in
    // "[::1]x" the last one is inside the brackets, so the port is missing.
    if (close + 1 != lastColon)
      return fail(address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = address.substr(1, close - 1);
    // The searches below start past the brackets accepted here; "[a[b]:80" still fails on its
    // second '['.
    openBracketFrom = 1;
    closeBracketFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (address.find('[', openBracketFrom) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (address.find(']', closeBracketFrom) != std::string_view::npos)
    return fail("unexpected ']' in address");

  return HostPort{host, address.substr(lastColon + 1)};
}

}  // namespace heartbeat::net
