// The readiness notice to a service manager: one "READY=1" datagram to the socket it named.
#pragma once

#include "base/error.hpp"

namespace heartbeat::net {

// Sends "READY=1" in one datagram to `notifySocket`, the value of NOTIFY_SOCKET: an absolute path,
// or an abstract name written with a leading '@'. Null or empty means no manager listens: nothing
// is sent. Never waits: a socket whose queue is full gets no notice. Errors read
// "notify socket /run/x: sendto: no such file or directory".
Result<void> notifyReady(const char* notifySocket);

}  // namespace heartbeat::net
