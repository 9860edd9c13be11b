#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

// A notify socket of our own in place of systemd's: a unix datagram socket that collects what the service says.
class notify_socket_t {
 public:
  notify_socket_t() {
    if (directory_.path().empty()) return;
    path_ = (directory_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~notify_socket_t() {
    if (fd_ != -1) ::close(fd_);
  }

  bool ready() const { return fd_ != -1; }
  const std::string& path() const { return path_; }

  // Every message waiting now.
  std::vector<std::string> messages() {
    std::vector<std::string> result;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      result.emplace_back(buffer, static_cast<size_t>(n));
    }
    return result;
  }

 private:
  scratch_dir_t directory_{"velmod-notify"};
  std::string path_;
  int fd_ = -1;
};
