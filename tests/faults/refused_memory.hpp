// For the fault fixtures that refuse memory, one source file each: the calling thread's next
// allocations fail, as under an address-space limit, as many as its fixture sets.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

// How many of this thread's next allocations fail; kEveryAllocation until the fixture resets it.
constexpr long kEveryAllocation = LONG_MAX;
__attribute__((tls_model("initial-exec"))) thread_local long refusedAllocations = 0;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (refusedAllocations > 0) {
    --refusedAllocations;
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
