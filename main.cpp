// The entry: fixes the listen address, creates the process's one logger and server, and serves.
#include <unistd.h>

#include "base/context.hpp"
#include "logging/level_logger.hpp"
#include "server/server.hpp"

int main() {
  const std::string_view addr = "localhost:9000";
  heartbeat::LevelLogger logger(STDERR_FILENO, heartbeat::kLevelInfo);

  auto srv = heartbeat::New(addr, logger);
  if (!srv) {
    logger.logFatal("Failed to create HTTP server: %s", srv.error().text());
  }
  (*srv)->Run(heartbeat::Context::background());
  return 0;
}
