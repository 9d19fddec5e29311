// What the service makes of the signal mask and dispositions it inherits from its launcher.
#pragma once

#include <signal.h>

#include <array>

namespace heartbeat {

// The signals whose action ends the service: the three that stop it, and the broken pipe of a
// closed standard-error pipe.
inline constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// SIGHUP, SIGINT, SIGTERM and SIGPIPE are unblocked: a launcher that left them blocked in the
// mask it passed on would make the stop signals wait for ever, and a closed standard-error pipe
// lose every line without ending the service. For the same reason SIGTERM and SIGPIPE take their
// default action even when the launcher ignored them: only a hang-up or an interrupt ignored at
// start stays so (as under a launcher that ignores hang-ups). SIGXFSZ is ignored: a
// standard-error file grown to the file size limit (ulimit -f) fails its writes as a full device
// does, where the signal's default action would end the service at the first of them. Called
// before any thread exists, so that every thread has this mask.
void settleInheritedSignals();

}  // namespace heartbeat
