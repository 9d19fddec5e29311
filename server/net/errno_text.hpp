// System error texts: the standard description of an errno in lower case, and the error of a failed call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace heartbeat::net {

// A system's description as the service writes it: "Address already in use" gives "address already in use".
std::string lowerCaseFirst(std::string_view description);

// "address already in use" for EADDRINUSE; "errno 4242" when the system has no description.
std::string errnoText(int err);

// Error("bind: address already in use", EADDRINUSE): the call's name, ": " and errnoText(err).
Error syscallError(std::string_view call, int err);

}  // namespace heartbeat::net
