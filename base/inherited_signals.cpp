// Unblocking the signals that end the service, and ignoring the file size limit's signal.
#include "base/inherited_signals.hpp"

#include <signal.h>

#include <initializer_list>

namespace heartbeat {

void settleInheritedSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signalNumber : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&ending, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace heartbeat
