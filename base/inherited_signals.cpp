// Unblocking the signals that end the service, restoring the default action of termination and of
// the broken pipe, and ignoring the file size limit's signal.
#include "base/inherited_signals.hpp"

#include <signal.h>

namespace heartbeat {

void settleInheritedSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signalNumber : kEndingSignals) sigaddset(&ending, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace heartbeat
