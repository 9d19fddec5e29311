// Writing a text whole to a descriptor that may be shared, non-blocking or slow to take it.
#pragma once

#include <string_view>

namespace heartbeat {

// Writes `rest` until it is empty, continuing partial writes and interrupted ones. When the
// descriptor does not block (O_NONBLOCK set on a shared pipe, terminal or socket, perhaps by
// another process) and is full, waits until it takes bytes again, as a blocking write would.
// Returns 0, or the error number of the write that failed; `rest` keeps what was not written.
int writeAll(int fd, std::string_view& rest);

}  // namespace heartbeat
