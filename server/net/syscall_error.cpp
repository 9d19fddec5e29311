// The error of a failed system call: the call's name and the system's description of its errno.
#include "server/net/syscall_error.hpp"

#include <string>

namespace heartbeat::net {

Error syscallError(std::string_view call, int err) {
  return Error(std::string(syscallText(call, err).view()), err);
}

SyscallText syscallText(std::string_view call, int err) {
  SyscallText text;
  text.put(call.substr(0, kCallNameMax));
  text.put(": ");
  text.put(fixedErrnoText(err).view());
  return text;
}

}  // namespace heartbeat::net
