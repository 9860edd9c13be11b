#pragma once

#include <dirent.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Every registration of socket in this process's epoll instances, read from /proc, whose fdinfo of an epoll
// instance lists each one ("tfd: <descriptor> events: <mask in hex> ..."): the instance's descriptor and the mask.
inline std::vector<std::pair<int, unsigned>> epoll_registrations_of(int socket) {
  std::vector<std::pair<int, unsigned>> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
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
      if (registered == socket) found.emplace_back(std::atoi(entry->d_name), events);
    }
  }
  closedir(dir);
  return found;
}

// Whether some epoll instance of this process has socket registered edge-triggered, as the loop's own reactor
// registers every socket it holds (the private one-shot sets never do).
inline bool in_loop_reactor(int socket) {
  for (const auto& registration : epoll_registrations_of(socket))
    if ((registration.second & EPOLLET) != 0) return true;
  return false;
}

// The instances that hold socket registered one-shot, as the loop's private set does: one entry per registration.
inline std::vector<int> oneshot_sets_of(int socket) {
  std::vector<int> sets;
  for (const auto& registration : epoll_registrations_of(socket))
    if ((registration.second & EPOLLET) == 0) sets.push_back(registration.first);
  return sets;
}

}  // namespace test_support
