// URL paths: percent-decoding, the clean-path test and cleaning.
#pragma once

#include <string>
#include <string_view>

namespace heartbeat::http {

// Reads the bytes that a percent-escaped text stands for, one at a time, without a buffer.
// A "%" that does not start two hexadecimal digits stands for itself.
class DecodedBytes {
 public:
  explicit DecodedBytes(std::string_view escaped) : rest_(escaped) {}
  // The next decoded byte into `c`; false at the end.
  bool next(char& c);

 private:
  std::string_view rest_;
};

// The decoded form of the percent-escaped `escaped`.
std::string percentDecode(std::string_view escaped);

// Whether the decoded form of `escaped` is already clean: a leading "/", no empty segment but a
// trailing one, no "." or ".." segment. Reads in place; allocates nothing.
bool isCleanPath(std::string_view escaped);

// The clean form of the decoded path `path`: "/" when empty, a leading "/", runs of "/" as one,
// no "." segments, each ".." removed with the segment before it (dropped at the root), and the
// trailing "/" of `path` kept.
std::string cleanPath(std::string_view path);

}  // namespace heartbeat::http
