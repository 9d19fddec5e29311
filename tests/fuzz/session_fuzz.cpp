// Fuzzes the session as a connection drives it: any bytes, any split, then the peer closes; checks
// the decisions and that the bytes sent are well-formed responses, the same for every split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http/session.hpp"
#include "tests/session/fake_connection.hpp"
#include "tests/session/mask_date.hpp"

namespace {

using heartbeat::http::Next;
using heartbeat::http::Request;
using heartbeat::http::ResponseWriter;
using heartbeat::http::Router;
using heartbeat::http::testing::FakeConnection;

void require(bool holds) {
  if (!holds) std::abort();
}

void countNoContent(void* self, ResponseWriter& w, const Request&) {
  ++*static_cast<int*>(self);
  w.writeHeader(204);
}

struct Run {
  std::string out;  // Date masked
  Next next = Next::Read;
  int handlerCalls = 0;
};

// Feeds `bytes` in pieces whose sizes come from `seed` (a single piece for seed 0), then closes.
Run feedSplit(std::string_view bytes, std::uint32_t seed) {
  Run run;
  Router router;
  router.handle("/", {countNoContent, &run.handlerCalls});
  FakeConnection connection(router, "127.0.0.1:5000");
  std::uint32_t state = seed;
  while (!bytes.empty() && !connection.closed()) {
    std::size_t piece = bytes.size();
    if (seed != 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      piece = std::min<std::size_t>(piece, 1 + state % 17);
    }
    const bool open = connection.receive(bytes.substr(0, piece));
    require(open != connection.closed());
    bytes.remove_prefix(piece);
  }
  require(!connection.overConsumed() && !connection.stalled());
  const bool closedByFeed = connection.closed();
  const std::size_t sentBeforeClose = connection.out().size();
  connection.peerCloses();
  // A decision to close is final: closing again adds nothing.
  require(!closedByFeed || connection.out().size() == sentBeforeClose);
  require(connection.next() != Next::Read);
  run.out = heartbeat::http::testing::maskDate(connection.out());
  run.next = connection.next();
  return run;
}

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view takeLine(std::string_view& rest) {
  const std::size_t end = rest.find("\r\n");
  require(end != std::string_view::npos);
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

std::size_t decimal(std::string_view digits) {
  require(!digits.empty() && digits.size() <= 7);
  std::size_t value = 0;
  for (char c : digits) {
    require(c >= '0' && c <= '9');
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Checks that `out` is a sequence of HTTP/1.x responses and counts the 204s among them. A response
// without Date is an early error reply: its body runs to the end. "Connection: close" ends it too.
int checkResponses(std::string_view out) {
  int noContent = 0;
  while (!out.empty()) {
    const std::string_view status = takeLine(out);
    require(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 "));
    require(status.size() > 13 && status[12] == ' ');
    const std::size_t code = decimal(status.substr(9, 3));
    bool hasDate = false;
    bool closes = false;
    bool hasLength = false;
    std::size_t length = 0;
    for (std::string_view line = takeLine(out); !line.empty(); line = takeLine(out)) {
      const std::size_t colon = line.find(": ");
      require(colon != std::string_view::npos && colon > 0);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      for (char c : name) require(isTokenByte(c));
      for (char c : value) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      hasDate = hasDate || name == "Date";
      closes = closes || (name == "Connection" && value == "close");
      if (name == "Content-Length") {
        require(!hasLength);
        hasLength = true;
        length = decimal(value);
      }
    }
    if (!hasDate) {
      require(closes && !hasLength && !out.empty());
      return noContent;
    }
    if (code == 204) {
      require(!hasLength);
      ++noContent;
    }
    require(length <= out.size());
    out.remove_prefix(length);
    require(!closes || out.empty());
  }
  return noContent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | 1u;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = feedSplit(bytes, 0);
  const Run split = feedSplit(bytes, seed);
  require(checkResponses(whole.out) == whole.handlerCalls);
  // How the bytes arrive changes nothing that is sent or decided, except that a connection closing
  // before the body it was told of has all come waits out the closing pause: a split can only
  // delay that body, never bring it sooner.
  require(split.out == whole.out);
  require(split.next == whole.next ||
          (whole.next == Next::Close && split.next == Next::ShutdownPause));
  require(split.handlerCalls == whole.handlerCalls);
  return 0;
}
