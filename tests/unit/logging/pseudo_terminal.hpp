// A real terminal for a test: a pseudo-terminal pair in raw mode, so that bytes pass unchanged.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace heartbeat {

struct PseudoTerminal {
  PseudoTerminal() {
    controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) std::abort();
    terminal = open(ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) std::abort();
    termios attributes{};
    tcgetattr(terminal, &attributes);
    cfmakeraw(&attributes);
    tcsetattr(terminal, TCSANOW, &attributes);
    fcntl(controller, F_SETFL, O_NONBLOCK);
  }
  ~PseudoTerminal() {
    close(terminal);
    close(controller);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int controller;
  int terminal;
};

}  // namespace heartbeat
