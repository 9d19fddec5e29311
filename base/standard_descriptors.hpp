// Descriptors 0, 1 and 2 held open from the start, so that nothing the process opens takes them.
#pragma once

#include "base/error.hpp"

namespace heartbeat {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, leaving open ones as they are.
// Called before anything else is opened: a closed one would be the next descriptor handed out, and
// a listener on descriptor 2 would get the log lines. Fails when /dev/null cannot be opened.
Result<void> openStandardDescriptors();

}  // namespace heartbeat
