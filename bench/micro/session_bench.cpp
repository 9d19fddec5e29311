// The session over keep-alive requests to their 204 bytes: one request per feed, and 16 pipelined.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/micro/per_request.hpp"
#include "server/http/session.hpp"

namespace {

using namespace heartbeat::http;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n";
constexpr std::string_view kStatusLine = "HTTP/1.1 204 No Content\r\n";

// The session's part of the heartbeat: the handler only sets the status (its log line is
// measured on its own).
void answer204(void*, ResponseWriter& w, const Request&) { w.writeHeader(204); }

void sessionKeepAlive(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  std::string in;
  for (int i = 0; i < depth; ++i) in += kRequest;
  Router router;
  router.handle("/", Handler{&answer204, nullptr});
  Session session;
  std::string out;
  heartbeat::bench::measurePerRequest(state, depth, [&] {
    out.clear();
    const FeedResult fed = session.feed(router, "127.0.0.1:40000", in, out);
    if (fed.consumed != in.size() || fed.next != Next::Read || !out.starts_with(kStatusLine)) {
      state.SkipWithError("the requests did not all get their 204 on a kept connection");
    }
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(sessionKeepAlive)->ArgName("pipelined")->Arg(1)->Arg(16);

}  // namespace
