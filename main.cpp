// The entry: fixes the listen address, creates the one logger and server, reports ready, serves.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/context.hpp"
#include "base/descriptor_table.hpp"
#include "base/first_process_signals.hpp"
#include "base/inherited_signals.hpp"
#include "base/standard_descriptors.hpp"
#include "logging/level_logger.hpp"
#include "server/net/ready_notice.hpp"
#include "server/server.hpp"

int main() {
  // First of all: a descriptor among 0, 1 and 2 left closed by whoever started the process would
  // go to the listener, and the log lines meant for standard error into its socket.
  const auto standard = heartbeat::openStandardDescriptors();
  // Before any thread exists, which each take the mask of the thread that starts them.
  heartbeat::settleInheritedSignals();
  // Before any thread exists too, so that every thread has the actions: as PID 1 of a container
  // the stop signals and the broken pipe end the service as they do elsewhere.
  heartbeat::endOnStopSignalsAsFirstProcess();
  // Before any thread exists: room for the connections of a storm without the waits of growing.
  heartbeat::growDescriptorTable(65'536);
  // The time zone is loaded now, while memory is to be had: the C library loads it once, at the
  // process's first local time, and a load that found no memory (an accept error line, the first
  // line, written when memory runs short) would leave every line of the process in UTC.
  tzset();
  // Blocks as large as those a long redirect takes get mappings of their own, given back when
  // freed; left to itself the allocator raises this bound after such a free and keeps later
  // ones (a head kept whole is a mapping of its own already).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::string_view addr = "localhost:9000";
  // The logger and the server live until the process ends: worker threads may still be serving
  // and logging while the entry returns, so neither is ever destroyed.
  static heartbeat::LevelLogger& logger =
      *new heartbeat::LevelLogger(STDERR_FILENO, heartbeat::kLevelInfo);
  if (!standard) {
    logger.logFatal("Failed to open the standard descriptors: %s", standard.error().text());
  }

  auto srv = heartbeat::New(addr, logger);
  if (!srv) {
    logger.logFatal("Failed to create HTTP server: %s", srv.error().text());
  }
  static heartbeat::Server& server = *srv->release();
  // Once the listener is open and the event loops serve, a service manager waiting for readiness
  // may count the service as started; loops that could not be set up end it unannounced, so that
  // the start fails. Should the notice fail, the manager's start timeout says so; serving goes on.
  server.Run(heartbeat::Context::background(),
             [] { heartbeat::net::announceReady(std::getenv("NOTIFY_SOCKET")); });
  return 0;
}
