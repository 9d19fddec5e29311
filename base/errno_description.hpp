// The system's description of an error number as it stands inside the service's lower-case error
// texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/pieces.hpp"

namespace heartbeat {

// A system's description as the service writes it: "Address already in use" gives "address already
// in use".
std::string lowerCaseFirst(std::string_view description);

// Room for every text of errnoText: the C library's longest description has 49 bytes, "errno "
// and an int at most 17.
inline constexpr std::size_t kErrnoTextMax = 64;
using ErrnoText = Pieces<kErrnoTextMax>;

// "address already in use" for EADDRINUSE; "errno 4242" when the system has no description.
std::string errnoText(int err);
// The same text in a fixed buffer, without allocating, for a report that must not fail; a
// description longer than the buffer would be cut short.
ErrnoText fixedErrnoText(int err);

}  // namespace heartbeat
