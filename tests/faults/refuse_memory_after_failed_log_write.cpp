// Preloaded into the service: between a write to standard error that fails and the thread's next
// write, every allocation the thread makes fails, as under an address-space limit: the memory the
// report of a failed log line would take. That next write ends the refusals, failed or not.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" ssize_t __write(int fd, const void* bytes, std::size_t count);

namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool refusing = false;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (refusing) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
  const ssize_t written = __write(fd, bytes, count);
  refusing = !refusing && written < 0 && fd == STDERR_FILENO;
  return written;
}
