// The stop signals of an operator or a container runtime, also when the service is PID 1.
#pragma once

namespace heartbeat {

// When the process is the first of its PID namespace (a container started without an init), the
// kernel drops every signal whose action is the default, so SIGINT, SIGTERM and SIGHUP would not
// end it, nor SIGPIPE a write to a closed standard-error pipe. There, each of them that is not
// ignored gets an action that ends the process at once with status 128 plus the signal's number,
// as a shell reports a process the signal ended.
// Elsewhere nothing changes: the default actions end the process. Called before any thread exists.
void endOnStopSignalsAsFirstProcess();

}  // namespace heartbeat
