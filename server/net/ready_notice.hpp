// The readiness notice to a service manager: one "READY=1" datagram to the socket it named.
#pragma once

#include "base/error.hpp"

namespace heartbeat::net {

// Sends "READY=1" in one datagram to `notifySocket`, the value of NOTIFY_SOCKET: an absolute path,
// or an abstract name written with a leading '@'. Null or empty means no manager listens: nothing
// is sent. Never waits: a socket whose queue is full fails with EAGAIN. Errors read
// "notify socket /run/x: sendto: no such file or directory".
Result<void> notifyReady(const char* notifySocket);

// The notice as the service sends it once its listener is open: at once, or, when the manager's
// queue is full (a manager busy or stuck), from a thread of its own that waits for room, so that
// serving begins meanwhile. Failures are the manager's start timeout to tell.
void announceReady(const char* notifySocket);

}  // namespace heartbeat::net
