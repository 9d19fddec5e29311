// The error of a failed system call: the call's name and the system's description of its errno.
#pragma once

#include <string_view>

#include "base/errno_description.hpp"
#include "base/error.hpp"

namespace heartbeat::net {

// Error("bind: address already in use", EADDRINUSE): the call's name, ": " and errnoText(err).
Error syscallError(std::string_view call, int err);

}  // namespace heartbeat::net
