// The error of a failed system call: the call's name and the system's description of its errno.
#include "server/net/syscall_error.hpp"

#include <string>

namespace heartbeat::net {

Error syscallError(std::string_view call, int err) {
  std::string text(call);
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), err);
}

}  // namespace heartbeat::net
