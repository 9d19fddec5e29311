// The heartbeat's log line: message and plain line built in memory, and the whole logAt.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>
#include <string_view>

#include "base/clock_text.hpp"
#include "bench/micro/per_request.hpp"
#include "logging/format.hpp"
#include "logging/level_logger.hpp"
#include "logging/plain_form.hpp"

namespace {

constexpr std::string_view kFormat = "Received a heartbeat query from %s";
constexpr std::string_view kHost = "127.0.0.1";

void buildPlainLine(benchmark::State& state) {
  std::string message;
  std::string line;
  heartbeat::bench::measurePerRequest(state, 1, [&] {
    message.clear();
    heartbeat::appendFormatted(message, kFormat, {kHost});
    line.clear();
    heartbeat::appendPlainLine(line, heartbeat::kLevelInfo,
                               heartbeat::currentSecondTexts().rfc3339Local(), message);
    benchmark::DoNotOptimize(line.data());
  });
}
BENCHMARK(buildPlainLine);

// logAt to /dev/null from 1 to 4 threads sharing one logger: the level test, the lock and one
// write(2) per line. The logger lives for the whole process, as the service's does.
void logAtDevNull(benchmark::State& state) {
  static heartbeat::LevelLogger logger(open("/dev/null", O_WRONLY | O_CLOEXEC),
                                       heartbeat::kLevelInfo);
  heartbeat::bench::measurePerRequest(state, 1,
                                      [&] { logger.logAt(heartbeat::kLevelInfo, kFormat, kHost); });
}
BENCHMARK(logAtDevNull)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
