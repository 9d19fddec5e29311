// The error of a failed system call: the call's name and the system's description of its errno.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errno_description.hpp"
#include "base/error.hpp"
#include "base/pieces.hpp"

namespace heartbeat::net {

// Room for every text of syscallText whose call's name has at most kCallNameMax bytes.
inline constexpr std::size_t kCallNameMax = 24;
inline constexpr std::size_t kSyscallTextMax = kCallNameMax + 2 + kErrnoTextMax;
using SyscallText = Pieces<kSyscallTextMax>;

// Error("bind: address already in use", EADDRINUSE): the call's name, ": " and errnoText(err).
Error syscallError(std::string_view call, int err);
// The same text in a fixed buffer, without allocating, for a report that must not fail; a longer
// call name would be cut short.
SyscallText syscallText(std::string_view call, int err);

}  // namespace heartbeat::net
