// SIGINT, SIGTERM, SIGHUP and SIGPIPE end the service also where it is PID 1 and their defaults
// are dropped.
#include "base/first_process_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include "base/inherited_signals.hpp"

namespace heartbeat {
namespace {

void endBySignal(int signalNumber) { ::_exit(128 + signalNumber); }

}  // namespace

void endOnStopSignalsAsFirstProcess() {
  if (::getpid() != 1) return;
  // SIGPIPE too: a write to a closed standard-error pipe is to end the service there as well.
  for (const int signalNumber : kEndingSignals) {
    struct sigaction current {};
    // A signal ignored by whoever started the process (a launcher that ignores hang-ups) stays so.
    // For these signals sigaction fails only on a bad address, which these are not.
    if (::sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction ending {};
    ending.sa_handler = &endBySignal;
    sigemptyset(&ending.sa_mask);
    ::sigaction(signalNumber, &ending, nullptr);
  }
}

}  // namespace heartbeat
