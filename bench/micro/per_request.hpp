// The per-request benchmarks' measuring loop: one warm-up, then time and allocations a request.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "bench/micro/allocation_counter.hpp"

namespace heartbeat::bench {

// Runs `oneRound` once to warm up (buffers reach their working size), then once per iteration;
// each round handles `requestsPerRound` requests. Reports, per thread and averaged over threads,
// "ns/req" (wall time) and "allocs/req"; items_per_second is the requests of all threads.
template <class Round>
void measurePerRequest(benchmark::State& state, int requestsPerRound, Round&& oneRound) {
  oneRound();
  std::uint64_t allocations = 0;  // counted around each round alone, not the library's loop
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint64_t before = allocationCount();
    oneRound();
    allocations += allocationCount() - before;
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  const auto requests = static_cast<std::int64_t>(state.iterations()) * requestsPerRound;
  const auto perRequest = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(requests),
                              benchmark::Counter::kAvgThreads);
  };
  state.counters["ns/req"] = perRequest(elapsed.count());
  state.counters["allocs/req"] = perRequest(static_cast<double>(allocations));
  state.SetItemsProcessed(requests);
}

}  // namespace heartbeat::bench
