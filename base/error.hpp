// Error values: a text, an optional cause whose text the error's own text contains, an errno.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace heartbeat {

class Error {
 public:
  explicit Error(std::string text, int sysErrno = 0)
      : text_(std::move(text)), sysErrno_(sysErrno) {}
  // The cause's text must already stand in `text`; the cause is kept for callers that inspect it.
  Error(std::string text, Error cause)
      : text_(std::move(text)),
        sysErrno_(cause.sysErrno_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr when this one has no cause.
  const Error* cause() const { return cause_.get(); }
  // The system error number at the root of the chain, or 0 when no system call failed.
  int sysErrno() const { return sysErrno_; }

 private:
  std::string text_;
  int sysErrno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace heartbeat
