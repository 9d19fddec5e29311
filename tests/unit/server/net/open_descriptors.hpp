// The number of descriptors open in this process, to show that a call leaves none behind.
#pragma once

#include <dirent.h>

namespace heartbeat::net {

inline int openDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

}  // namespace heartbeat::net
