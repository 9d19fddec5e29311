// The body decoder: counts down a Content-Length body or walks chunked framing byte by byte.
#include "server/http/body.hpp"

#include <algorithm>

#include "server/http/char_class.hpp"

namespace heartbeat::http {
namespace {

// Feeds the overflow check on chunk sizes: shifted right by 4 it is 2^59 - 1, the largest value
// that can take one more hex digit and stay below 2^63.
constexpr std::uint64_t kMaxChunkSize = (std::uint64_t{1} << 63) - 1;

}  // namespace

BodyDecoder::BodyDecoder(BodyFraming framing)
    : state_(framing.kind == BodyKind::None      ? State::Done
             : framing.kind == BodyKind::Chunked ? State::SizeStart
                                                 : State::Length),
      value_(framing.kind == BodyKind::Length ? framing.length : 0) {}

// Counted bytes are skipped in bulk and framing goes through stepByte one byte at a time, so input
// may be split anywhere between calls. For "5\r\nhello\r\n0\r\n\r\n" fed whole, consumed is 15 and
// data is 5. Once the body is done, further calls consume nothing and report Done again.
BodyStep BodyDecoder::feed(std::string_view in) {
  BodyStep step;
  std::size_t at = 0;
  while (at < in.size() && state_ != State::Done && state_ != State::Error) {
    if (state_ == State::Length || state_ == State::Data) {
      // The minimum is taken in 64 bits, so the cast cannot truncate: the result never exceeds the
      // input left.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(value_, in.size() - at));
      at += take;
      step.data += take;
      value_ -= take;
      if (value_ == 0) state_ = state_ == State::Length ? State::Done : State::DataLineEnd;
    } else {
      stepByte(in[at++]);
    }
  }
  // Drops the counts gathered earlier in this call too, even for chunks that were complete.
  if (state_ == State::Error) return {0, 0, BodyStatus::Error};
  step.consumed = at;
  step.status = state_ == State::Done ? BodyStatus::Done : BodyStatus::NeedMore;
  return step;
}

void BodyDecoder::stepByte(char c) {
  switch (state_) {
    case State::SizeStart:
      if (!hasClass(c, kHexDigit)) {
        state_ = State::Error;
        return;
      }
      value_ = hexValue(c);
      state_ = State::Size;
      return;
    case State::Size:
      if (hasClass(c, kHexDigit)) {
        // Checked before the shift, so no high bits are lost: 7fffffffffffffff passes, while
        // 8000000000000000 fails at its sixteenth digit. Leading zeros leave the value at 0 and
        // never trip it.
        if (value_ > (kMaxChunkSize >> 4)) {
          state_ = State::Error;
          return;
        }
        value_ = (value_ << 4) | hexValue(c);
        return;
      }
      sizeLineByte(c);
      return;
    case State::SizeTail:
      sizeLineByte(c);
      return;
    case State::Extension:
      // value_ still holds the chunk size here, because endSizeLine needs it once the line ends.
      if (c == '\r') state_ = State::SizeLineFeed;
      if (c == '\n') endSizeLine();
      return;
    case State::SizeLineFeed:
      if (c == '\n') {
        endSizeLine();
      } else {
        state_ = State::Error;
      }
      return;
    case State::DataLineEnd:
      state_ = c == '\r' ? State::DataLineFeed : c == '\n' ? State::SizeStart : State::Error;
      return;
    case State::DataLineFeed:
      state_ = c == '\n' ? State::SizeStart : State::Error;
      return;
    case State::TrailerStart:
      // An ordinary byte here only marks the line as non-empty; trailer contents are neither
      // checked nor kept.
      state_ = c == '\n' ? State::Done : c == '\r' ? State::TrailerCr : State::Trailer;
      return;
    case State::TrailerCr:
      state_ = c == '\n' ? State::Done : State::Error;
      return;
    case State::Trailer:
      if (c == '\r') state_ = State::TrailerLineFeed;
      if (c == '\n') state_ = State::TrailerStart;
      return;
    case State::TrailerLineFeed:
      state_ = c == '\n' ? State::TrailerStart : State::Error;
      return;
    // feed never passes a byte in these states; they are listed to complete the switch.
    case State::Length:
    case State::Data:
    case State::Done:
    case State::Error:
      return;
  }
}

// A byte after the size digits: spaces/tabs, the extension's ";", or the line end.
void BodyDecoder::sizeLineByte(char c) {
  if (c == ' ' || c == '\t') {
    state_ = State::SizeTail;
  } else if (c == ';') {
    state_ = State::Extension;
  } else if (c == '\r') {
    state_ = State::SizeLineFeed;
  } else if (c == '\n') {
    endSizeLine();
  } else {
    // A digit after a space also lands here, so "5 5" is an error.
    state_ = State::Error;
  }
}

// Tests the value, not the digits, so "000" ends the chunks as "0" does, and Data is entered only
// with bytes to count.
void BodyDecoder::endSizeLine() { state_ = value_ == 0 ? State::TrailerStart : State::Data; }

}  // namespace heartbeat::http
