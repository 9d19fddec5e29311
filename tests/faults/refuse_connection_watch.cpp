// Preloaded into the service: adding a connected socket to an epoll set fails with ENOSPC, as it
// does past fs.epoll.max_user_watches; the listener and every other descriptor are added as usual.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  using EpollCtl = int (*)(int, int, int, epoll_event*);
  static const auto next = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
  int listening = 1;
  socklen_t length = sizeof listening;
  if (op == EPOLL_CTL_ADD && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
      listening == 0) {
    errno = ENOSPC;
    return -1;
  }
  return next(epfd, op, fd, event);
}
