// The error of a failed system call: the call's name and the system's description of its errno.
#include "server/net/syscall_error.hpp"

#include <algorithm>
#include <string>

namespace heartbeat::net {

Error syscallError(std::string_view call, int err) {
  char text[kSyscallTextMax];
  return Error(std::string(syscallText(call, err, text)), err);
}

std::string_view syscallText(std::string_view call, int err, char (&out)[kSyscallTextMax]) {
  char* end = std::ranges::copy(call.substr(0, kCallNameMax), out).out;
  *end++ = ':';
  *end++ = ' ';
  char description[kErrnoTextMax];
  end = std::ranges::copy(errnoText(err, description), end).out;
  return {out, static_cast<std::size_t>(end - out)};
}

}  // namespace heartbeat::net
