// Parsing one request head: the bare head wrk sends and a typical head from a command-line client.
#include <benchmark/benchmark.h>

#include <string_view>

#include "bench/micro/per_request.hpp"
#include "server/http/parser.hpp"

namespace {

constexpr std::string_view kHeads[] = {
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n",
    "GET /health HTTP/1.1\r\nHost: localhost:9000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
};

void parseHead(benchmark::State& state) {
  const std::string_view head = kHeads[state.range(0)];
  heartbeat::bench::measurePerRequest(state, 1, [&] {
    heartbeat::http::HeadScan scan;
    auto result = heartbeat::http::parseHead(head, scan, heartbeat::http::kHeadLimit);
    if (result.status != heartbeat::http::HeadStatus::Complete)
      state.SkipWithError("head not complete");
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(parseHead)->ArgName("head")->DenseRange(0, 1);

}  // namespace
