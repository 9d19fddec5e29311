// Preloaded into the service: between a write to standard error that fails and the thread's next
// write, every allocation the thread makes fails, as under an address-space limit: the memory the
// report of a failed log line would take. That next write ends the refusals, failed or not.
#include <unistd.h>

#include "tests/faults/refused_memory.hpp"

extern "C" ssize_t __write(int fd, const void* bytes, std::size_t count);

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
  const ssize_t written = __write(fd, bytes, count);
  refusedAllocations =
      refusedAllocations == 0 && written < 0 && fd == STDERR_FILENO ? kEveryAllocation : 0;
  return written;
}
