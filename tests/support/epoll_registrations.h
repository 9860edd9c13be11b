#pragma once

#include <dirent.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace test_support {

// Whether some epoll instance of this process has socket registered edge-triggered, as the loop's own reactor
// registers every socket it holds (the private one-shot sets never do): read from /proc, whose fdinfo of an epoll
// instance lists each registration ("tfd: <descriptor> events: <mask in hex> ...").
inline bool in_loop_reactor(int socket) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strstr(target, "eventpoll") == nullptr)
      continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string line;
    while (std::getline(info, line)) {
      int registered = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &registered, &events) != 2) continue;
      if (registered == socket && (events & EPOLLET) != 0) found = true;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace test_support
