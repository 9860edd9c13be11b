#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"

// The whole file, empty when it does not exist.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The TCP ports over IPv4 a process listens on, as the system shows them: its sockets' numbers among its
// descriptors, and their entries in its network namespace's table.
inline std::vector<std::uint16_t> listening_ports_of(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;
  if (DIR* dir = ::opendir((process + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64];
      const ssize_t length = ::readlink((process + "/fd/" + entry->d_name).c_str(), target, sizeof target);
      const std::string link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
      if (link.rfind("socket:[", 0) == 0 && link.back() == ']') sockets.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table(process + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // 0A: listening.
    if (state != "0A" || sockets.count(inode) == 0) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// The built program run as a child process, its standard output and error both going to one file. A child still
// running when the object goes (a failed test) is killed and reaped, so no test leaves a proxy behind.
class proxy_process {
 public:
  // environment: "NAME=value" entries that replace or add to the test's own; working_dir: where the child starts,
  // the test's own when empty.
  proxy_process(const std::filesystem::path& output, std::vector<std::string> arguments,
                const std::vector<std::string>& environment = {}, const std::filesystem::path& working_dir = {})
      : output_(output) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    start(out, std::move(arguments), environment, working_dir);
    ::close(out);
  }

  // Standard output and error both go to out, which the caller keeps and closes; output() is then empty.
  proxy_process(int out, std::vector<std::string> arguments) { start(out, std::move(arguments), {}, {}); }

  ~proxy_process() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }

  proxy_process(const proxy_process&) = delete;
  proxy_process& operator=(const proxy_process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signal_number) const { ::kill(pid_, signal_number); }

  // True once the child has ended within limit.
  bool wait_exit(std::chrono::milliseconds limit = test_support::generous) {
    return test_support::eventually([this] { return !running(); }, limit);
  }
  bool exited_with(int code) const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

  // The port the child listens on once it does, or 0 when it does not within limit: a test lets the program bind
  // port 0 and reads back what the system gave it, so no port is handed on that another process may take first.
  std::uint16_t listening_port(std::chrono::milliseconds limit = test_support::generous) const {
    // Until it runs the program, the child holds the test's own descriptors.
    const std::vector<std::uint16_t> own = listening_ports_of(::getpid());
    std::uint16_t port = 0;
    test_support::eventually(
        [&] {
          for (const std::uint16_t listening : listening_ports_of(pid_))
            if (std::find(own.begin(), own.end(), listening) == own.end()) port = listening;
          return port != 0;
        },
        limit);
    return port;
  }

  std::string output() const { return output_.empty() ? std::string() : read_text(output_); }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = test_support::generous) const {
    return test_support::eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }

 private:
  void start(int out, std::vector<std::string> arguments, const std::vector<std::string>& environment,
             const std::filesystem::path& working_dir) {
    std::vector<std::string> words{VELMOD_PROXY_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = merged_environment(environment);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) _exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  static std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable(*entry);
      const std::string name = variable.substr(0, variable.find('=') + 1);
      bool replaced = false;
      for (const std::string& given : overrides) replaced = replaced || given.compare(0, name.size(), name) == 0;
      if (!replaced) merged.push_back(variable);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
  }

  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};
