// Request body framing: how a body is delimited, and an incremental decoder that walks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace heartbeat::http {

enum class BodyKind : unsigned char {
  None,     // no body: no framing field, or "Content-Length: 0"
  Length,   // exactly `length` bytes (length > 0)
  Chunked,  // chunked transfer coding
};

struct BodyFraming {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;  // the declared length for Length; 0 otherwise
};

enum class BodyStatus : unsigned char {
  NeedMore,  // every byte fed was consumed and the body goes on
  Done,      // the body ended; bytes after it were not consumed (they begin the next request)
  Error,     // broken chunked framing; the step counts nothing, now and on every later feed
};

struct BodyStep {
  std::size_t consumed = 0;  // leading bytes of the fed input that belong to the body
  std::uint64_t data = 0;    // of those, the body's data bytes (chunk framing not counted)
  BodyStatus status = BodyStatus::NeedMore;
};

// Walks one request body as its bytes arrive, discarding them: the caller feeds whatever follows
// the head (or the unconsumed rest) and drops the consumed bytes. 16 bytes of state, no buffer.
//
// Chunked grammar as accepted: a size line of 1 or more hex digits (value below 2^63), optional
// spaces/tabs, an optional extension from ";" to the line end (skipped unread), the line end; then
// the data and a line end; a zero size ends the chunks, and trailer lines follow up to an empty
// line. A line end is LF or CR LF everywhere; a CR not followed by LF is an error.
class BodyDecoder {
 public:
  // A decoder for `framing`; one for BodyKind::None is already done.
  explicit BodyDecoder(BodyFraming framing);

  BodyStep feed(std::string_view in);

  bool failed() const { return state_ == State::Error; }

 private:
  enum class State : unsigned char {
    Length,           // counting down a Content-Length body
    SizeStart,        // first hex digit of a chunk size
    Size,             // more hex digits
    SizeTail,         // spaces/tabs after the digits
    Extension,        // skipping a chunk extension
    SizeLineFeed,     // LF after the size line's CR
    Data,             // chunk data
    DataLineEnd,      // CR or LF after chunk data
    DataLineFeed,     // LF after chunk data's CR
    TrailerStart,     // start of a trailer line (an empty one ends the body)
    TrailerCr,        // a CR at the start of a trailer line
    Trailer,          // inside a non-empty trailer line
    TrailerLineFeed,  // LF after a trailer line's CR
    Done,
    Error,
  };

  void stepByte(char c);      // one byte of chunk framing
  void sizeLineByte(char c);  // a byte after a chunk size's digits
  void endSizeLine();

  State state_;
  std::uint64_t value_;  // bytes left (Length, Data) or the chunk size being read (Size)
};

static_assert(sizeof(BodyDecoder) <= 16, "an idle connection keeps one");

}  // namespace heartbeat::http
