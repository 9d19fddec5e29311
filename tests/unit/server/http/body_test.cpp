// Body framing walked whole, split at every byte and a byte at a time, always ending at an
// inaccessible page: consumed, data, status.
#include "server/http/body.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/unit/server/http/guarded_bytes.hpp"

namespace heartbeat::http {
namespace {

// Chunked bodies take their sizes from the input, so the length that matters in the Length rows is
// just 0 here.
constexpr BodyFraming kChunked{BodyKind::Chunked, 0};

struct BodyCase {
  BodyFraming framing;
  // Views a string literal, which lives for the whole program, so the table can be copied into the
  // test parameters freely.
  std::string_view input;
  BodyStatus status;
  // Counts framing as well as payload, while `data` counts payload only: "5\r\nhello\r\n0\r\n\r\n"
  // is 3 + 5 + 2 + 3 + 2 = 15 consumed with 5 of data.
  std::size_t consumed;  // for Error not checked
  std::uint64_t data;    // for Error not checked
};

// clang-format off
const BodyCase kCases[] = {
    // Content-Length bodies
    {{BodyKind::None, 0}, "GET", BodyStatus::Done, 0, 0},
    {{BodyKind::Length, 5}, "hel", BodyStatus::NeedMore, 3, 3},
    {{BodyKind::Length, 5}, "helloGET", BodyStatus::Done, 5, 5},
    // Chunked framing that ends, and what follows it stays unconsumed
    {kChunked, "5\r\nhello\r\n0\r\n\r\n", BodyStatus::Done, 15, 5},
    {kChunked, "5\r\nhello\r\n0\r\n\r\nGET", BodyStatus::Done, 15, 5},
    {kChunked, "5\nhello\n0\n\n", BodyStatus::Done, 11, 5},
    {kChunked, "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", BodyStatus::Done, 35, 20},
    {kChunked, "5;name=\"v;\";x\r\nhello\r\n0;last\r\n\r\n", BodyStatus::Done, 32, 5},
    {kChunked, "5;x\nhello\n0;y\n\n", BodyStatus::Done, 15, 5},
    {kChunked, "5 \t;x\r\nhello\r\n0 \r\n\r\n", BodyStatus::Done, 20, 5},
    {kChunked, "0\r\nX-Sum: 1\r\nY: 2\nZ\r\n\r\n", BodyStatus::Done, 23, 0},
    {kChunked, "000\r\n\r\n", BodyStatus::Done, 7, 0},
    {kChunked, "00000000000000000001\r\nx\r\n0\r\n\r\n", BodyStatus::Done, 30, 1},
    // Bodies still going on
    {kChunked, "5\r\nhel", BodyStatus::NeedMore, 6, 3},
    {kChunked, "5\r\nhello\r\n", BodyStatus::NeedMore, 10, 5},
    {kChunked, "0\r\nX: 1\r\n", BodyStatus::NeedMore, 9, 0},
    {kChunked, "7fffffffffffffff\r\nab", BodyStatus::NeedMore, 20, 2},
    // Broken framing
    {kChunked, "\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "x\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "-5\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "0x5\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "5 x\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "1 1\r\nx\r\n0\r\n\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "5\r\r\nhello\r\n0\r\n\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "5\rX", BodyStatus::Error, 0, 0},
    {kChunked, "5;x\rX", BodyStatus::Error, 0, 0},
    {kChunked, "8000000000000000\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "10000000000000000\r\n", BodyStatus::Error, 0, 0},
    {kChunked, "5\r\nhelloX", BodyStatus::Error, 0, 0},
    {kChunked, "5\r\nhello\rX", BodyStatus::Error, 0, 0},
    {kChunked, "0\r\n\rX", BodyStatus::Error, 0, 0},
    {kChunked, "0\r\nX: 1\rY\r\n\r\n", BodyStatus::Error, 0, 0},
};
// clang-format on

// Feeds `input` in the given pieces, each piece starting at the first byte not yet consumed.
BodyStep feedPieces(const BodyCase& c, std::size_t pieceSize) {
  // Sized for the whole input, because bytes left unconsumed can make a piece longer than
  // `pieceSize`.
  GuardedBytes guarded(c.input.size());
  BodyDecoder decoder(c.framing);
  BodyStep total;
  std::size_t at = 0;
  std::size_t end = 0;
  // Feeds at least once and stops early on Done or Error. `pieceSize` must not be zero: `end`
  // would then never advance while the decoder asks for more.
  do {
    end = std::min(c.input.size(), end + pieceSize);
    // Starts at `at`, not at the previous `end`, so bytes the decoder left are offered again
    // together with the new ones.
    const BodyStep step = decoder.feed(guarded.place(c.input.substr(at, end - at)));
    // The latest status replaces the earlier one, while both counts add up over the feeds.
    total.status = step.status;
    total.consumed += step.consumed;
    total.data += step.data;
    at += step.consumed;
  } while (total.status == BodyStatus::NeedMore && end < c.input.size());
  return total;
}

void expectOutcome(const BodyCase& c, const BodyStep& step, const char* how) {
  EXPECT_EQ(step.status, c.status) << how;
  // The counts of a broken body depend on how it was split: a failing feed reports zero, but
  // earlier feeds may already have consumed bytes.
  if (c.status == BodyStatus::Error) return;
  EXPECT_EQ(step.consumed, c.consumed) << how;
  EXPECT_EQ(step.data, c.data) << how;
}

// GoogleTest finds this by argument-dependent lookup and shows the escaped input as the parameter,
// rather than the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class BodyCaseTest : public testing::TestWithParam<BodyCase> {};

// The outcome must not depend on where reads happen to cut the body, so each row has one expected
// result for every way of feeding it.
TEST_P(BodyCaseTest, WholeSplitAndByteAtATimeAgree) {
  const BodyCase& c = GetParam();
  expectOutcome(c, feedPieces(c, c.input.size()), "whole");
  expectOutcome(c, feedPieces(c, 1), "a byte at a time");
  GuardedBytes guarded(c.input.size());
  // Runs from 1 to size - 1, so neither side of the cut is empty; the whole input was covered
  // above.
  for (std::size_t split = 1; split < c.input.size(); ++split) {
    BodyDecoder decoder(c.framing);
    BodyStep first = decoder.feed(guarded.place(c.input.substr(0, split)));
    // Done and Error are final, so the rest is fed only when wanted: "helloGET" with length 5 cut
    // after the fifth byte is complete in the first feed.
    if (first.status == BodyStatus::NeedMore) {
      // Placing the second piece can overwrite the first in the same memory, so the decoder has to
      // carry what it needs in its own state.
      const BodyStep second = decoder.feed(guarded.place(c.input.substr(first.consumed)));
      // The right side is built in full before the assignment, so the sums still read the first
      // feed's counts.
      first = {first.consumed + second.consumed, first.data + second.data, second.status};
    }
    expectOutcome(c, first, "split");
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyCaseTest, testing::ValuesIn(kCases));

TEST(BodyDecoderTest, EndAndFailureAreSticky) {
  BodyDecoder done(kChunked);
  EXPECT_EQ(done.feed("0\r\n\r\n").status, BodyStatus::Done);
  // The start of another chunked body must stay untouched, as bytes after the end belong to
  // whatever follows.
  const BodyStep after = done.feed("5\r\nhello");
  EXPECT_EQ(after.status, BodyStatus::Done);
  EXPECT_EQ(after.consumed, 0u);

  BodyDecoder broken(kChunked);
  EXPECT_EQ(broken.feed("z").status, BodyStatus::Error);
  EXPECT_TRUE(broken.failed());
  // A complete, valid body cannot revive a decoder that has failed, and none of it is consumed.
  const BodyStep again = broken.feed("0\r\n\r\n");
  EXPECT_EQ(again.status, BodyStatus::Error);
  EXPECT_EQ(again.consumed, 0u);

  // The feed that finds the fault counts none of its bytes, not even the data before it.
  const BodyStep failing = BodyDecoder(kChunked).feed("5\r\nhelloX");
  // Eight well-formed bytes, five of them data, come before the X that breaks the framing.
  EXPECT_EQ(failing.status, BodyStatus::Error);
  EXPECT_EQ(failing.consumed, 0u);
  EXPECT_EQ(failing.data, 0u);
}

}  // namespace
}  // namespace heartbeat::http
