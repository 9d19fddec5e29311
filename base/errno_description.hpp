// The system's description of an error number as it stands inside the service's lower-case error
// texts.
#pragma once

#include <string>
#include <string_view>

namespace heartbeat {

// A system's description as the service writes it: "Address already in use" gives "address already
// in use".
std::string lowerCaseFirst(std::string_view description);

// "address already in use" for EADDRINUSE; "errno 4242" when the system has no description.
std::string errnoText(int err);

}  // namespace heartbeat
