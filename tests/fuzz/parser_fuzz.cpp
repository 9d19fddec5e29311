// Fuzzes the head parser and the body decoder, asserting what must hold for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http/body.hpp"
#include "server/http/parser.hpp"

namespace heartbeat::http {
namespace {

// Aborts rather than returning a failure, so the fuzzer keeps the input as a crash; unlike assert,
// it still checks when NDEBUG is defined.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Compares addresses, not text: a view of equal bytes in another buffer fails. An empty view
// passes wherever it points.
bool inside(std::string_view view, std::string_view whole) {
  return view.empty() ||
         (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

// A view as its place in `base`, so two parses of the same bytes can be compared.
std::pair<std::ptrdiff_t, std::size_t> placeOf(std::string_view view, std::string_view base) {
  // Every empty view gets place 0, so two parses agree on an absent part whatever pointer each
  // left in it.
  return {view.empty() ? 0 : view.data() - base.data(), view.size()};
}

// Both heads must view the buffer `base` starts, since views are compared by offset and size.
bool sameHead(const ParsedHead& a, const ParsedHead& b, std::string_view base) {
  const std::string_view ParsedHead::*views[] = {
      &ParsedHead::method, &ParsedHead::target, &ParsedHead::scheme, &ParsedHead::authority,
      &ParsedHead::path,   &ParsedHead::query,  &ParsedHead::expect};
  for (auto view : views) {
    if (placeOf(a.*view, base) != placeOf(b.*view, base)) return false;
  }
  return a.form == b.form && a.versionMajor == b.versionMajor && a.versionMinor == b.versionMinor &&
         a.isHttp2Preface == b.isHttp2Preface && a.connectionClose == b.connectionClose &&
         a.connectionKeepAlive == b.connectionKeepAlive && a.expectation == b.expectation &&
         a.body.kind == b.body.kind && a.body.length == b.body.length &&
         a.headLength == b.headLength;
}

bool sameResult(const HeadResult& a, const HeadResult& b, std::string_view base) {
  if (a.status != b.status || a.error != b.error) return false;
  // The head is compared only when complete; for the other statuses, status and error are the
  // whole result.
  return a.status != HeadStatus::Complete || sameHead(a.head, b.head, base);
}

void checkResult(const HeadResult& r, std::string_view in, std::size_t limit) {
  switch (r.status) {
    case HeadStatus::Incomplete:
      // Once `limit` bytes are there, the parser must decide. With a limit of 0, even empty input
      // may not be incomplete.
      require(in.size() < limit, "incomplete with a full window");
      return;
    case HeadStatus::Error: {
      require(r.error != EarlyError::None, "an error without its reply");
      std::string reply;
      appendEarlyErrorReply(r.error, reply);
      require(reply.starts_with("HTTP/1.1 ") &&
                  reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close"
                             "\r\n\r\n") != std::string::npos,
              "an early reply that is not one of the fixed ones");
      return;
    }
    case HeadStatus::Complete:
      break;
  }
  const ParsedHead& h = r.head;
  require(h.headLength > 0 && h.headLength <= in.size() && h.headLength <= limit,
          "head length outside the input or the limit");
  const std::string_view head = in.substr(0, h.headLength);
  for (auto view : {h.method, h.target, h.scheme, h.authority, h.path, h.query, h.expect}) {
    require(inside(view, head), "a view outside the head");
  }
  require(!h.method.empty() && !h.target.empty(), "an empty method or target");
  require(h.versionMajor <= 1'000'000 && h.versionMinor <= 1'000'000, "version over the limit");
  // A length of zero must come with another kind, and a nonzero length with no other kind than
  // Length.
  require((h.body.kind == BodyKind::Length) == (h.body.length > 0), "length framing mismatch");
  require(h.versionMajor == 1 || h.isHttp2Preface, "a complete head of another major version");
  // Parses the head's bytes alone, with a scan that remembers nothing. `head` is a slice of `in`,
  // so offsets from `in` still compare.
  HeadScan fresh;
  require(sameResult(parseHead(head, fresh, limit), r, in), "the head depends on what follows it");
}

// Parses `in` whole and resumed after a first look at its first `split` bytes; both must agree.
HeadResult parseBothWays(std::string_view in, std::size_t split, std::size_t limit) {
  HeadScan whole;
  const HeadResult r = parseHead(in, whole, limit);
  checkResult(r, in, limit);
  // A scan carries progress from one call to the next, so the split parse needs its own, kept for
  // the resumed call.
  HeadScan scan;
  const HeadResult first = parseHead(in.substr(0, split), scan, limit);
  checkResult(first, in.substr(0, split), limit);
  if (first.status == HeadStatus::Incomplete) {
    require(sameResult(parseHead(in, scan, limit), r, in), "resumed parse differs from whole");
  } else {
    // Once a prefix is complete or an error, the bytes after it may not change the result.
    require(sameResult(first, r, in), "a prefix decided differently from the whole");
  }
  return r;
}

// Feeds one decoder in up to two pieces and adds up the steps. With `split` at the full size, the
// second piece is empty and may consume nothing.
BodyStep decode(BodyFraming framing, std::string_view in, std::size_t split) {
  BodyDecoder decoder(framing);
  BodyStep step = decoder.feed(in.substr(0, split));
  require(step.consumed <= split && step.data <= step.consumed, "body step out of bounds");
  if (step.status == BodyStatus::NeedMore) {
    require(step.consumed == split, "NeedMore left bytes unconsumed");
    const BodyStep rest = decoder.feed(in.substr(split));
    require(rest.consumed <= in.size() - split && rest.data <= rest.consumed,
            "body step out of bounds");
    // The totals make runs comparable: 4 bytes consumed, then 2, count as 6, like a single step of
    // 6. The status is the last one.
    step = {step.consumed + rest.consumed, step.data + rest.data, rest.status};
  }
  return step;
}

void checkBody(BodyFraming framing, std::string_view in, std::size_t split) {
  const BodyStep whole = decode(framing, in, in.size());
  const BodyStep parts = decode(framing, in, split);
  require(whole.status == parts.status, "split body ends differently");
  // After an error only the statuses have to agree; the byte counts are not compared.
  if (whole.status == BodyStatus::Error) return;
  require(whole.consumed == parts.consumed && whole.data == parts.data, "split body differs");
  if (framing.kind == BodyKind::Length) {
    // Length framing has no bytes of its own, so all that is consumed is data; the input may end
    // before the full length.
    require(whole.data == whole.consumed && whole.data <= framing.length, "length body miscounted");
  }
}

// Splits and limits derive from the input alone, so a failing input replays identically. The cast
// keeps bytes above 0x7F from sign-extending into the high bits.
std::uint64_t hashOf(std::string_view in) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : in) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace
}  // namespace heartbeat::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heartbeat::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::uint64_t hash = hashOf(in);
  // The added 1 lets the split fall anywhere from 0 to `size`, both included, and avoids dividing
  // by zero on empty input.
  const std::size_t split = static_cast<std::size_t>(hash % (size + 1));
  const HeadResult r = parseBothWays(in, split, kHeadLimit);
  // The second limit runs from 0 to `size` + 1: for 10 bytes, 0 to 11, where only 11 allows the
  // whole input to be incomplete.
  parseBothWays(in, split, static_cast<std::size_t>((hash >> 32) % (size + 2)));
  if (r.status == HeadStatus::Complete) {
    const std::string_view body = in.substr(r.head.headLength);
    checkBody(r.head.body, body, static_cast<std::size_t>((hash >> 16) % (body.size() + 1)));
    // Whatever framing the head declared, the same bytes also go through the chunked decoder, so
    // it is reached without a chunked head.
    checkBody({BodyKind::Chunked, 0}, body, static_cast<std::size_t>(hash % (body.size() + 1)));
  }
  return 0;
}
