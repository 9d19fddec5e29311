// The host:port text of a socket address, made without allocating: "127.0.0.1:80", "[::1]:80".
#include "server/net/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/decimal.hpp"

namespace heartbeat::net {
namespace {

// The decimal text of every octet value followed by a dot, so that an IPv4 address, formatted for
// every log line, costs four copies of four bytes rather than four conversions.
struct OctetText {
  char digitsAndDot[4];
  unsigned char length;  // with the dot
};

constexpr std::array<OctetText, 256> kOctetTexts = [] {
  std::array<OctetText, 256> texts{};
  for (unsigned value = 0; value < 256; ++value) {
    OctetText& text = texts[value];
    char* const end = putDecimal(text.digitsAndDot, value);
    *end = '.';
    text.length = static_cast<unsigned char>(end + 1 - text.digitsAndDot);
  }
  return texts;
}();

// Appends to a fixed buffer that is large enough for every text written here, and for an octet's
// four bytes copied whole.
class TextWriter {
 public:
  explicit TextWriter(char* out) : begin_(out), end_(out) {}

  void put(char c) { *end_++ = c; }
  void put(std::string_view text) {
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void putDecimal(std::uint32_t value) { end_ = heartbeat::putDecimal(end_, value); }
  void putPair(unsigned belowHundred) {
    std::memcpy(end_, &kDigitPairs[2 * belowHundred], 2);
    end_ += 2;
  }
  void putHex(std::uint16_t value) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    int shift = 12;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put(kHexDigits[(value >> shift) & 0xf]);
  }
  void putDotted(const unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) {
      const OctetText& octet = kOctetTexts[bytes[i]];
      std::memcpy(end_, octet.digitsAndDot, sizeof octet.digitsAndDot);
      end_ += octet.length;
    }
    --end_;  // the last octet's dot
  }
  // A port of five digits, as every ephemeral one has, goes in as its first digit and two pairs
  // without its digits counted first; a shorter one the general way.
  void putPort(std::uint16_t port) {
    if (port < 10'000) {
      putDecimal(port);
      return;
    }
    const unsigned lastFour = port % 10'000u;
    put(static_cast<char>('0' + port / 10'000u));
    putPair(lastFour / 100);
    putPair(lastFour % 100);
  }
  std::string_view view() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

 private:
  char* begin_;
  char* end_;
};

bool isIpv4Mapped(const in6_addr& addr) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void putIpv6Groups(TextWriter& text, const in6_addr& addr) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);

  // The first longest run of at least two zero groups becomes "::".
  int runStart = -1;
  int runLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text.put("::");
      i += runLength - 1;
      continue;
    }
    if (i != 0 && i != runStart + runLength) text.put(':');
    text.putHex(groups[i]);
  }
}

void putZone(TextWriter& text, std::uint32_t scopeId) {
  text.put('%');
  char name[IF_NAMESIZE];
  if (if_indextoname(scopeId, name) != nullptr) {
    text.put(std::string_view(name));
  } else {
    text.putDecimal(scopeId);
  }
}

}  // namespace

std::string_view formatPeerAddress(const sockaddr* addr, char (&out)[kPeerAddressTextMax]) {
  TextWriter text(out);
  if (addr == nullptr) return text.view();

  if (addr->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, addr, sizeof v4);
    text.putDotted(reinterpret_cast<const unsigned char*>(&v4.sin_addr));
    text.put(':');
    text.putPort(ntohs(v4.sin_port));
  } else if (addr->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, addr, sizeof v6);
    const bool mapped = isIpv4Mapped(v6.sin6_addr);
    const bool bracketed = !mapped || v6.sin6_scope_id != 0;
    if (bracketed) text.put('[');
    if (mapped) {
      text.putDotted(v6.sin6_addr.s6_addr + 12);
    } else {
      putIpv6Groups(text, v6.sin6_addr);
    }
    if (v6.sin6_scope_id != 0) putZone(text, v6.sin6_scope_id);
    if (bracketed) text.put(']');
    text.put(':');
    text.putPort(ntohs(v6.sin6_port));
  }
  return text.view();
}

}  // namespace heartbeat::net
