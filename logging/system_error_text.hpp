// The system's description of an error number, as it stands inside a lower-case error text.
#pragma once

#include <string>

namespace heartbeat {

// "no space left on device" for ENOSPC: the description with a lower-case first letter, or
// "errno " and the number when the system has none.
std::string systemErrorText(int errorNumber);

}  // namespace heartbeat
