// Counts the heap allocations of the whole benchmark binary, which replaces operator new.
#pragma once

#include <cstdint>

namespace heartbeat::bench {

// Allocations made through operator new by the calling thread since it started.
std::uint64_t allocationCount();

}  // namespace heartbeat::bench
