// The listen backlog: the system's somaxconn limit, read once per process.
#pragma once

#include <string_view>

namespace heartbeat::net {

// The backlog that `somaxconn` (the file's text) and `kernelRelease` (as uname gives it,
// "6.1.0-18-amd64") call for: the file's first number; 128 when it does not begin with one, is 0 or
// is 16777215 or more; cut to 65535 on kernels older than 4.1.
int backlogFrom(std::string_view somaxconn, std::string_view kernelRelease);

// The backlog of this system, worked out on the first call; 128 when the file cannot be read.
int listenBacklog();

}  // namespace heartbeat::net
