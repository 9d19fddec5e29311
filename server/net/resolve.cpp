// Resolving a listen address ("localhost:9000") to the one socket address to bind.
#include "server/net/resolve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "server/net/host_port.hpp"
#include "server/net/port.hpp"
#include "server/net/syscall_error.hpp"

namespace heartbeat::net {
namespace {

// Turns a listen address into one socket address: the text is split, the port read, the host
// looked up, one answer chosen and the port written into it. The first step that fails ends the
// work, and the port is read first so that a bad one costs no lookup. An IPv4-mapped IPv6 answer
// is preferred just as a plain IPv4 one is.
bool countsAsIpv4(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return true;
  if (addr->sa_family != AF_INET6) return false;
  sockaddr_in6 v6;
  std::memcpy(&v6, addr, sizeof v6);
  return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
}

// `savedErrno` counts only for EAI_SYSTEM, the status by which getaddrinfo says that the cause is
// in errno.
Error lookupError(const std::string& host, int status, int savedErrno) {
  std::string text = "lookup " + host + ": ";
  if (status == EAI_NONAME || status == EAI_NODATA) {
    text += "no such host";
  } else if (status == EAI_SYSTEM) {
    text += errnoText(savedErrno);
  } else {
    text += lowerCaseFirst(gai_strerror(status));
  }
  return Error(std::move(text));
}

Result<SocketAddress> lookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  // Taken at once, before a later call can overwrite it.
  const int savedErrno = errno;
  // Frees the list on every return, so the chosen entry is copied out below rather than pointed
  // to.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(answer, freeaddrinfo);
  const addrinfo* chosen = status == 0 ? chooseAddress(answer) : nullptr;
  // A lookup that succeeds without giving an address is reported as "no such host"; the length
  // check keeps the copy within the storage.
  if (chosen == nullptr || chosen->ai_addrlen > sizeof(sockaddr_storage)) {
    return std::unexpected(lookupError(host, status == 0 ? EAI_NONAME : status, savedErrno));
  }
  SocketAddress out;
  std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
  out.length = chosen->ai_addrlen;
  return out;
}

// The lookup asked for no service, so the port is set here, in network byte order: 9000 (0x2328)
// is stored as the bytes 23 28. An address that is not IPv4 is taken as IPv6.
void setPort(SocketAddress& address, std::uint16_t port) {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

}  // namespace

const addrinfo* chooseAddress(const addrinfo* answer) {
  for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr != nullptr && countsAsIpv4(entry->ai_addr)) return entry;
  }
  return answer;
}

Result<SocketAddress> resolveTcpAddress(std::string_view address) {
  const auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  const auto port = parsePort(address, hostPort->port);
  if (!port) return std::unexpected(port.error());

  const std::string host(hostPort->host);
  // A host with a NUL byte in it would be read cut short; no address or name has one.
  if (host.find('\0') != std::string::npos)
    return std::unexpected(lookupError(host, EAI_NONAME, 0));
  // The resolver takes a literal IPv4 or IPv6 address as it stands, asking no source for it.
  auto resolved = lookUpHost(host);
  if (!resolved) return resolved;
  setPort(*resolved, *port);
  return resolved;
}

}  // namespace heartbeat::net
